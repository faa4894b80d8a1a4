// ctest-labels: threads
// ctest-timeout: 300
// The playlist player on local files and dead entries, into a sink that takes
// audio at the pace of a sound card.
#include "engine/PlaylistPlayer.h"

#include "engine/Mp3Tone.h"
#include "engine/PacedSink.h"
#include "engine/ScriptedSource.h"

#include "Eventually.h"
#include "Exception.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaSourceProbe.h"
#include "MediaTools.h"
#include "PeerProcess.h"
#include "ReturnCodePrinter.h"
#include "Sanitizers.h"
#include "TestDirectory.h"
#include "audio/FrameSinkAdapter.h"

#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <sched.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::PacedSink;
using vela::ReturnCode;
using vela::test::eventually;
using State = vela::AbstractPlayer::State;
using States = std::vector<State>;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// Keeps the calling thread, and the threads it starts meanwhile, on the core
/// it runs on.
class OneCore {
public:
    OneCore() {
        sched_getaffinity(0, sizeof(all), &all);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof(all), &all); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t all{};
};

/// A TCP port that takes connections into its backlog and never answers.
class SilentSocket {
public:
    SilentSocket() : socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket.address().port()) + "/stream.mp3"; }

private:
    Poco::Net::ServerSocket socket;
};

class PlaylistPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    /// A stereo MP3 sine of `hz` at 44.1 kHz; returns its path.
    std::string tone(const std::string& name, int hz, double seconds) const {
        return writeMp3Tone(media.file(name), hz, seconds);
    }
    /// Files that never play: a missing one, a text file named .mp3, an empty .mp3.
    std::vector<std::string> deadFiles() const {
        vela::test::writeTextFile(media.file("text.mp3"), "not audio at all\n");
        vela::test::writeTextFile(media.file("empty.mp3"), "");
        return {media.file("missing.mp3"), media.file("text.mp3"), media.file("empty.mp3")};
    }
    static vela::Playlist listOf(const std::vector<std::string>& entries) {
        vela::Playlist playlist;
        for (const auto& entry : entries) {
            playlist.addEntry(Poco::URI(entry));
        }
        return playlist;
    }
    std::unique_ptr<PlaylistPlayer> makePlayer(const vela::Playlist& playlist, int crossFadeMs = 0) {
        auto player = std::make_unique<PlaylistPlayer>(playlist, output.sink(), engineTestFormat());
        EXPECT_EQ(player->setCrossFadeTime(crossFadeMs), ReturnCode::OK);
        return player;
    }
    static States drain(PlaylistPlayer& player) {
        States states;
        State state;
        while (player.pollStateChange(&state)) {
            states.push_back(state);
        }
        return states;
    }
    static bool reaches(PlaylistPlayer& player, State state, std::chrono::milliseconds timeout = 8s) {
        return eventually([&] { return player.getState() == state; }, timeout);
    }

    vela::test::LogCapture log;
    vela::test::TestDirectory media;
    PacedSink output{engineTestFormat()};
};

TEST_F(PlaylistPlayerTest, StateSequences) {
    const std::string good = tone("a.mp3", 440, 3);
    const std::vector<std::string> dead = deadFiles();
    enum class Op { OPEN, PLAY, STOP, AWAIT };
    struct Step {
        Op op;
        ReturnCode result; // OPEN, PLAY, STOP: the answer; AWAIT: unused
        State state;       // AWAIT: the state waited for
    };
    const Step open{Op::OPEN, ReturnCode::OK, {}};
    const Step play{Op::PLAY, ReturnCode::OK, {}};
    const Step stop{Op::STOP, ReturnCode::OK, {}};
    const auto await = [](State state) { return Step{Op::AWAIT, ReturnCode::OK, state}; };
    const struct {
        const char* name;
        bool playable;
        std::vector<Step> steps;
        States queued;
        const char* logged;
    } cases[] = {
        {"normal start",
         true,
         {open, await(State::READY), play, await(State::PLAYING), stop, await(State::FINISHED)},
         {State::OPENING, State::BUFFERING, State::READY, State::PLAYING, State::FINISHED},
         "state --> FINISHED (stop was set)"},
        {"stop in READY",
         true,
         {open, await(State::READY), stop, await(State::FINISHED)},
         {State::OPENING, State::BUFFERING, State::READY, State::FINISHED},
         "state --> FINISHED"},
        {"nothing playable",
         false,
         {open, await(State::FINISHED)},
         {State::OPENING, State::FINISHED},
         "state --> FINISHED (failed to open ANY resource)"},
        {"open twice",
         true,
         {open, {Op::OPEN, ReturnCode::E_BADSTATE, {}}, await(State::READY)},
         {State::OPENING, State::BUFFERING, State::READY},
         "cannot open in state 1."},
        {"open after FINISHED",
         false,
         {open, await(State::FINISHED), {Op::OPEN, ReturnCode::E_BADSTATE, {}}},
         {State::OPENING, State::FINISHED},
         "cannot open in state 6."},
        {"stop before open",
         true,
         {stop, open, await(State::READY), play, await(State::PLAYING)},
         {State::OPENING, State::BUFFERING, State::READY, State::PLAYING},
         "already stopped. will not stop (returning success)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto player = makePlayer(listOf(c.playable ? std::vector<std::string>{dead[0], good} : dead));
        for (const Step& step : c.steps) {
            switch (step.op) {
            case Op::OPEN:
                EXPECT_EQ(player->open(), step.result);
                break;
            case Op::PLAY:
                EXPECT_EQ(player->play(), step.result);
                break;
            case Op::STOP:
                EXPECT_EQ(player->stop(), step.result);
                break;
            case Op::AWAIT:
                EXPECT_TRUE(reaches(*player, step.state)) << log.dump();
                break;
            }
        }
        EXPECT_EQ(drain(*player), c.queued);
        EXPECT_FALSE(player->pollStateChange(nullptr));
        EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    }
}

TEST_F(PlaylistPlayerTest, AnswersDependOnTheState) {
    const std::string good = tone("a.mp3", 440, 3);
    {
        auto player = makePlayer(vela::Playlist());
        EXPECT_EQ(log.count("playlist is empty.", Poco::Message::PRIO_WARNING), 1);
        EXPECT_EQ(player->open(), ReturnCode::E_NOTFOUND);
        EXPECT_TRUE(log.contains("playlist is empty. nothing to open."));
        EXPECT_EQ(player->getState(), State::STOPPED);
        EXPECT_FALSE(player->pollStateChange(nullptr));
    }
    SilentSocket silent;
    auto player = makePlayer(listOf({silent.url(), good}));
    EXPECT_EQ(player->getUrl(), "playlist");
    EXPECT_EQ(player->getActiveResourceUrl(), "");
    EXPECT_EQ(player->play(), ReturnCode::E_BADSTATE) << "STOPPED";
    EXPECT_EQ(player->setInputBufferLength(1000), ReturnCode::E_UNSUPPORTED);
    EXPECT_EQ(player->setOutputBufferLength(2000), ReturnCode::E_UNSUPPORTED);
    EXPECT_EQ(player->setReadyThreshold(500), ReturnCode::E_UNSUPPORTED);
    try {
        player->setStateCallback([](State) {});
        ADD_FAILURE() << "no exception";
    } catch (const vela::UnsupportedException& e) {
        EXPECT_STREQ(e.what(), "state callback is forbidden in PlaylistPlayer");
    }
    ASSERT_EQ(player->open(), ReturnCode::OK);
    EXPECT_EQ(player->setCrossFadeTime(1000), ReturnCode::E_BADSTATE);
    EXPECT_EQ(player->play(), ReturnCode::E_BADSTATE) << "OPENING, on the silent entry";
    ASSERT_TRUE(reaches(*player, State::READY, 10s)) << log.dump();
    EXPECT_EQ(player->getActiveResourceUrl(), "a.mp3");
    EXPECT_EQ(player->play(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::PLAYING));
    EXPECT_EQ(player->play(), ReturnCode::OK);
    EXPECT_TRUE(log.contains("opened '" + good + "'. skipped=1")) << log.dump();
    EXPECT_EQ(player->getBufferLevel(1000), 0) << "no cross-fade, no buffer";
    double gain = -1.0;
    EXPECT_EQ(player->setGain(0.5, 0, 0), ReturnCode::OK);
    EXPECT_TRUE(eventually(
        [&] {
            static_cast<void>(player->getGain(&gain));
            return gain == 0.5;
        },
        2s));
    EXPECT_EQ(player->setGain(-1.0, 0, 0), ReturnCode::E_BADVAL);
    EXPECT_EQ(player->setGainMask(0.25), ReturnCode::OK);
    EXPECT_EQ(player->getGainMask(), 0.25);
}

// Entries that do not play are skipped, whatever stands in their way, and
// tried again on the next pass; streams the frame classes cannot carry are
// among them. A good entry keeps playing between them.
TEST_F(PlaylistPlayerTest, UnplayableEntriesAreSkipped) {
    const std::string good = tone("good.mp3", 440, 0.5);
    const std::vector<std::string> dead = deadFiles();
    vela::test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", media.file("video.mkv")});
    vela::test::ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=500:duration=1", "-ac", "6", "-c:a", "flac", media.file("six.flac")});
    vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=96000:duration=0.5", "-ac", "2", "-c:a",
                        "flac", media.file("hires.flac")});
    vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=1", "-ac", "2", "-c:a", "pcm_f32le",
                        media.file("float.wav")});
    const char* const noStreams = "URL doesn't seem to have any streams.";
    const struct {
        const char* name;
        std::string entry;
        const char* skippedWith; // "" when it plays
    } cases[] = {
        {"missing", dead[0], "failed to open '"},
        {"text named .mp3", dead[1], "failed to open '"},
        {"empty .mp3", dead[2], "failed to open '"},
        {"video only", media.file("video.mkv"), noStreams},
        {"six channels", media.file("six.flac"), noStreams},
        {"float samples", media.file("float.wav"), noStreams},
        {"96 kHz", media.file("hires.flac"), ""},
    };
    for (const auto& c : cases) {
        for (const int crossFadeMs : {0, 300}) {
            SCOPED_TRACE(std::string(c.name) + ", cross-fade " + std::to_string(crossFadeMs));
            log.clear();
            auto player = makePlayer(listOf({c.entry, good}), crossFadeMs);
            ASSERT_EQ(player->open(), ReturnCode::OK);
            ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
            ASSERT_EQ(player->play(), ReturnCode::OK);
            const bool plays = *c.skippedWith == '\0';
            const std::string outcome = plays ? "opened '" + c.entry + "'" : std::string(c.skippedWith);
            EXPECT_TRUE(
                eventually([&] { return log.count(outcome) >= 2 && log.count("opened '" + good + "'") >= 2; }, 10s))
                << log.dump();
            EXPECT_EQ(player->getState(), State::PLAYING);
            EXPECT_EQ(log.count("opened '" + c.entry + "'. skipped=0") >= 1, plays) << log.dump();
            EXPECT_EQ(log.count("cannot build chain"), 0) << log.dump();
        }
    }
}

// Entries that open but hold no audio end at once; a pass of them pauses the
// worker instead of spinning, and a stop still ends it promptly.
TEST_F(PlaylistPlayerTest, EntriesWithoutAudioDoNotSpin) {
    for (const std::string name : {"z1.wav", "z2.wav"}) {
        vela::test::ffmpeg(
            {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "0", "-c:a", "pcm_s16le", media.file(name)});
    }
    auto player = makePlayer(listOf({media.file("z1.wav"), media.file("z2.wav")}));
    ASSERT_EQ(player->open(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
    ASSERT_EQ(player->play(), ReturnCode::OK);
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(10s);
    const double cpu = processCpuSeconds() - cpuBefore;
    EXPECT_EQ(player->getState(), State::PLAYING);
    // A spinning thread burns the ten seconds; the pauses' polls and the
    // silence take some 0.13 s, four times that beside a busy loop per core.
    if (!vela::test::kSanitized) {
        EXPECT_LT(cpu, 1.0);
    }
    EXPECT_EQ(log.count("no entry delivered audio. pausing 1000 ms", Poco::Message::PRIO_WARNING), 1);
    // One pass of the two entries a second: some eleven passes, and twice as
    // many with pauses half as long.
    EXPECT_GE(log.count("stream is finished (EOF)"), 8) << "the entries are still tried";
    EXPECT_LE(log.count("stream is finished (EOF)"), 30) << "a pass pauses a second";
    EXPECT_GT(output.samples(), 9 * 48000) << "silence flows while nothing plays";

    const auto stopped = Clock::now();
    EXPECT_EQ(player->stop(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::FINISHED, 2s));
    EXPECT_LT(Clock::now() - stopped, 1100ms);
}

// The destructor aborts the entry being opened instead of waiting out its
// timeout.
TEST_F(PlaylistPlayerTest, DestroyingWhileAnEntryOpensIsQuick) {
    SilentSocket silent;
    const std::string good = tone("a.mp3", 440, 1);
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "the second entry opens" : "the first entry opens");
        log.clear();
        auto player = makePlayer(listOf(playing ? std::vector<std::string>{good, silent.url()}
                                                : std::vector<std::string>{silent.url(), good}));
        ASSERT_EQ(player->open(), ReturnCode::OK);
        if (playing) {
            ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
            ASSERT_EQ(player->play(), ReturnCode::OK);
        }
        ASSERT_TRUE(eventually([&] { return log.contains("trying to open '" + silent.url() + "'..."); }, 5s));
        std::this_thread::sleep_for(300ms);
        const auto start = Clock::now();
        player.reset();
        EXPECT_LT(Clock::now() - start, 500ms);
    }
}

// File names come decoded, as the file system spells them.
TEST_F(PlaylistPlayerTest, ActiveEntryIsNamedByItsFileName) {
    const std::vector<std::string> names = {"c d #1.mp3", "100% a.mp3", "b #2.mp3", "é.mp3"};
    media.makeDirectory("stick");
    for (const auto& name : names) {
        tone("stick/" + name, 440, 0.5);
    }
    vela::MediaSourceProbe probe(Poco::URI(media.file("stick")));
    probe.refresh();
    ASSERT_EQ(probe.getPlaylist().size(), 4);
    auto player = makePlayer(probe.getPlaylist());
    ASSERT_EQ(player->open(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
    ASSERT_EQ(player->play(), ReturnCode::OK);
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + 6s;
    while (seen.size() < names.size() && Clock::now() < deadline) {
        const std::string name = player->getActiveResourceUrl();
        if (seen.empty() || seen.back() != name) {
            seen.push_back(name);
        }
        std::this_thread::sleep_for(20ms);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << log.dump();
    EXPECT_EQ(log.count("failed to open"), 0) << log.dump();
}

// The pass goes on from where it stands after a change of playlist, and a
// single playable entry is played again and again.
TEST_F(PlaylistPlayerTest, PassesContinueAcrossPlaylistChanges) {
    const std::string a = tone("a.mp3", 440, 0.5);
    const std::string b = tone("b.mp3", 550, 0.5);
    const std::string c = tone("c.mp3", 660, 0.5);
    auto player = makePlayer(listOf({a, b, c}));
    ASSERT_EQ(player->open(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
    ASSERT_EQ(player->play(), ReturnCode::OK);
    ASSERT_TRUE(eventually([&] { return log.contains("opened '" + b + "'. skipped=0"); }, 5s)) << log.dump();
    // Index 1 modulo 1 is 0: the next search starts after it, wraps and
    // passes over the only entry, which is the one played last.
    player->setPlaylist(listOf({b}));
    EXPECT_TRUE(eventually([&] { return log.count("stream is finished (EOF)") >= 5; }, 8s)) << log.dump();
    EXPECT_EQ(log.count("opened '" + c + "'. skipped"), 0) << log.dump();
    EXPECT_GE(log.count("opened '" + b + "'"), 3);
    EXPECT_EQ(player->getActiveResourceUrl(), "b.mp3");
    EXPECT_EQ(player->getState(), State::PLAYING);
    EXPECT_EQ(log.count("looped the whole playlist"), 0);
}

// A shuffled player plays every entry once a pass, in one order that the
// next passes repeat; the list it was given keeps its own order.
TEST_F(PlaylistPlayerTest, AShuffledListRepeatsOneOrderPassAfterPass) {
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(tone("t" + std::to_string(i) + ".mp3", 440 + 110 * i, 0.2));
    }
    const vela::Playlist given = listOf(files);
    auto player = makePlayer(given);
    player->shuffle();
    ASSERT_EQ(player->open(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
    ASSERT_EQ(player->play(), ReturnCode::OK);
    const auto opened = [&] {
        std::vector<std::string> paths;
        for (const std::string& text : log.texts()) {
            const auto end = text.find("'. skipped=");
            if (text.rfind("opened '", 0) == 0 && end != std::string::npos) {
                paths.push_back(text.substr(8, end - 8));
            }
        }
        return paths;
    };
    ASSERT_TRUE(eventually([&] { return opened().size() >= 2 * files.size() + 1; }, 15s)) << log.dump();
    const std::vector<std::string> order = opened();
    const std::vector<std::string> firstPass(order.begin(), order.begin() + 6);
    auto sorted = firstPass;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, files);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 6, order.begin() + 12), firstPass);
    EXPECT_EQ(order[12], firstPass[0]);
    EXPECT_TRUE(given == listOf(files));
    EXPECT_EQ(log.count("failed to open"), 0) << log.dump();
}

// Cross-fades: a buffered entry fades over what it holds; an entry shorter
// than the cross-fade waits for the one before to play out, so neither is
// cut off.
TEST_F(PlaylistPlayerTest, CrossFadeBuffersAndFades) {
    const std::string longer = tone("long.mp3", 440, 2.5);
    const std::string shorter = tone("short.mp3", 550, 0.3);
    auto player = makePlayer(listOf({longer, shorter, shorter}), 1000);
    ASSERT_EQ(player->open(), ReturnCode::OK);
    ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
    ASSERT_EQ(player->play(), ReturnCode::OK);
    EXPECT_TRUE(eventually([&] { return player->getBufferLevel(1000) > 900; }, 2s)) << "the FIFO holds 1000 ms";
    ASSERT_TRUE(eventually([&] { return log.contains("stream ended, fading out: duration="); }, 5s));
    EXPECT_TRUE(log.contains("stream ended, fading out: duration=1000ms") ||
                log.contains("stream ended, fading out: duration=999ms"))
        << log.dump();
    EXPECT_TRUE(eventually([&] { return log.count("old chain is empty. discarding it") >= 3; }, 5s)) << log.dump();
    EXPECT_EQ(player->getState(), State::PLAYING);
}

// An entry read to its end before its first frame reaches the mixer still
// fades from full level, not from the silence of a gain stage that has not yet
// taken up its start. On one core the decoding worker often reads a whole
// short entry before the buffer's dispatcher runs.
TEST_F(PlaylistPlayerTest, AnEntryReadWholeBeforeItsFirstFrameFadesFromFullLevel) {
    const OneCore oneCore;
    const std::string entry = tone("entry.mp3", 440, 2);
    int fromSilence = 0;
    for (int round = 0; round < 20; ++round) {
        log.clear();
        auto player = makePlayer(listOf({entry}), 12000);
        ASSERT_EQ(player->open(), ReturnCode::OK);
        ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
        ASSERT_EQ(player->play(), ReturnCode::OK);
        ASSERT_TRUE(eventually([&] { return log.contains("fader started: gain="); }, 5s)) << log.dump();
        fromSilence += log.count("fader started: gain=-71.0dB");
    }
    EXPECT_EQ(fromSilence, 0) << "of 20 entries, these faded from silence";
}

// Any cross-fade time, down to none and up to the longest, plays the entries
// in turn without spinning, also entries far shorter than the fade.
TEST_F(PlaylistPlayerTest, CrossFadeTimesFromNoneToTheLongest) {
    const std::string longer = tone("long.mp3", 440, 2);
    const std::string shorter = tone("short.mp3", 550, 0.5);
    for (const int crossFadeMs : {0, 1, 1000, 12000}) {
        SCOPED_TRACE(crossFadeMs);
        log.clear();
        PacedSink sink(engineTestFormat());
        auto player =
            std::make_unique<PlaylistPlayer>(listOf({longer, shorter, shorter}), sink.sink(), engineTestFormat());
        ASSERT_EQ(player->setCrossFadeTime(crossFadeMs), ReturnCode::OK);
        ASSERT_EQ(player->open(), ReturnCode::OK);
        ASSERT_TRUE(reaches(*player, State::READY)) << log.dump();
        ASSERT_EQ(player->play(), ReturnCode::OK);
        const double cpuBefore = processCpuSeconds();
        std::this_thread::sleep_for(6s);
        const double cpu = processCpuSeconds() - cpuBefore;
        EXPECT_EQ(player->getState(), State::PLAYING);
        EXPECT_GE(log.count("stream is finished (EOF)"), 4) << log.dump();
        if (!vela::test::kSanitized) {
            EXPECT_LT(cpu, 1.5) << "no spinning";
        }
        EXPECT_GT(sink.audibleSamples(), sink.samples() * 8 / 10) << "sound most of the time";
        player.reset();
    }
}

} // namespace
