// ctest-labels: threads
// ctest-timeout: 400
// ctest-long: GenericPlayerTest.StateCallbacksKeepTheOrderOfTheChangesRunAfterRun
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerServers.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "RtpToneSender.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "Exception.h"
#include "audio/AudioFrame.h"
#include "audio/GenericPlayer.h"
#include "audio/NullFrameSink.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/RegularExpression.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using State = AbstractPlayer::State;
using namespace std::chrono_literals;

// Runs whole players against local servers and checks their states, callbacks, log lines and the
// audio they deliver. The fixture serves generated tones through nginx; a player reads the URL on
// its own worker and plays either to an ALSA device or to a sink that records the frames. A usual
// run configures the player while STOPPED, opens it, waits for READY and then plays. Because the
// work happens on other threads, the tests wait with time limits for a state or a log line, and
// log.dump() explains most failures. A stopped sink player ends in FINISHED, a device player in
// STOPPED, ready to open again.
const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

/// A player of nothing that implements every operation of the interface.
class ListPlayer : public AbstractPlayer {
public:
    // The getters return references, so the texts are members that live as long as the player.
    const std::string& getUrl() const override { return label; }
    const std::string& getActiveResourceUrl() const override { return entry; }
    void setStateCallback(std::function<void(State)>) override {}
    void setFaderCallback(std::function<void(FaderEvent)>) override {}
    ReturnCode open() override { return ReturnCode::OK; }
    ReturnCode play() override { return ReturnCode::OK; }
    ReturnCode stop() override { return ReturnCode::OK; }
    ReturnCode mute(bool) override { return ReturnCode::OK; }
    ReturnCode setGain(double, unsigned int, unsigned int) override { return ReturnCode::OK; }
    ReturnCode getGain(double*) const override { return ReturnCode::OK; }
    long long getBufferLevel(int) const override { return 0; }
    ReturnCode setGainMask(double) override { return ReturnCode::OK; }
    double getGainMask() const override { return 1.0; }
    State getState() const override { return State::STOPPED; }
    ReturnCode setInputBufferLength(int) override { return ReturnCode::OK; }
    ReturnCode setOutputBufferLength(int) override { return ReturnCode::OK; }
    ReturnCode setReadyThreshold(int) override { return ReturnCode::OK; }

private:
    std::string label = "playlist";
    std::string entry = "file:///a.mp3";
};

/// The states a callback received and the threads it ran on.
class StateJournal {
public:
    std::function<void(State)> callback() {
        // Captures `this`: the journal has to be alive whenever a player calls back.
        return [this](State state) {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(state);
            threads.insert(std::this_thread::get_id());
        };
    }
    std::vector<State> received() const {
        // Returns a copy taken under the lock, so a test can examine it while the player goes on
        // adding states.
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::set<std::thread::id> threadIds() const {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    // Searches the whole history, so a state that lasted only a moment still counts. Polling the
    // current state, as stateBecomes does, could miss it.
    bool reached(State state, std::chrono::milliseconds timeout) const {
        return test::eventually(
            [&] {
                // received takes the mutex itself; holding it here as well would deadlock, since
                // std::mutex is not recursive.
                const auto all = received();
                return std::find(all.begin(), all.end(), state) != all.end();
            },
            timeout);
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<State> states;
    std::set<std::thread::id> threads;
};

int threadCount() {
    // On Linux this directory has one entry for each thread of the process.
    return test::countEntries("/proc/self/task");
}

class GenericPlayerTest : public ::testing::Test {
protected:
    /// A 1 kHz 44.1 kHz stereo MP3 served by nginx; returns its URL.
    std::string serveTone(const std::string& name, double seconds) {
        dir.makeDirectory("www");
        // The source is at 44.1 kHz while the players put out 48 kHz, so playing it includes a
        // rate conversion. The title is there for the metadata callback.
        test::makeSine(dir.file("www/" + name), {"-c:a", "libmp3lame", "-b:a", "128k"}, seconds, 2, 44100,
                       {"-metadata", "title=Sine 1k"});
        return urlOf(name);
    }
    std::string urlOf(const std::string& name) {
        // Started on first use and then kept, so tests that need no server do not pay for one and
        // the URLs of a test share a port.
        if (!nginx) {
            nginx = test::startNginx(dir, certs, "");
        }
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/" + name;
    }
    /// A recording stage in front of a paced 48 kHz null sink.
    std::shared_ptr<test::RecordingFrameStage> pacedRecorder() {
        auto recorder = std::make_shared<test::RecordingFrameStage>("rec");
        // The sink takes audio at the pace of playback. Without it a player would rush through a
        // file, and the tests that catch it in PLAYING or with a full buffer would not work.
        recorder->setFrameSink(std::make_shared<NullFrameSink>(kStereo48));
        return recorder;
    }
    static std::vector<std::int16_t> samplesOf(const test::RecordingFrameStage& recorder) {
        std::vector<std::int16_t> all;
        // Includes whatever the player sent to fill gaps; callers that measure the tone strip that
        // with withoutGaps.
        for (const AudioFrame& frame : recorder.frames()) {
            test::appendSamples(all, frame.frame);
        }
        return all;
    }
    static bool stateBecomes(const AbstractPlayer& player, State state, std::chrono::milliseconds timeout) {
        // Looks at the present state only. It suits states that last, such as FINISHED, or OPENING
        // during retries.
        return test::eventually([&] { return player.getState() == state; }, timeout);
    }
    // Shared by a short and a long test that differ only in the number of runs.
    void stateCallbacksKeepTheOrderOfTheChanges(int runs);

    test::LogCapture log;
    // The order of these members matters: the certificates are created in the directory, so it
    // comes first, and the server comes last, so it is gone before the directory it serves from.
    test::TestDirectory dir;
    test::TestCertificates certs{dir.path()};
    std::unique_ptr<test::PeerProcess> nginx;
};

// ListPlayer only has to compile and be constructed to prove that the interface asks for nothing
// more. The numeric values are pinned because log lines print states as numbers, as in "state=6".
TEST_F(GenericPlayerTest, InterfaceKeepsItsStatesAndNames) {
    ListPlayer list;
    AbstractPlayer& player = list;
    EXPECT_EQ(player.getActiveResourceUrl(), "file:///a.mp3");
    const struct {
        State state;
        int value;
    } values[] = {{State::STOPPED, 0}, {State::OPENING, 1},  {State::BUFFERING, 2}, {State::READY, 3},
                  {State::PLAYING, 4}, {State::DRAINING, 5}, {State::FINISHED, 6}};
    for (const auto& v : values) {
        EXPECT_EQ(static_cast<int>(v.state), v.value);
    }
    GenericPlayer generic("file:///nothing.mp3", kStereo48, std::make_shared<NullFrameSink>(kStereo48));
    Poco::RegularExpression name("^player\\.[0-9a-f]+$");
    // Both kinds of player get such a name, and the order test uses it to pick one player's log
    // lines.
    EXPECT_TRUE(name.match(generic.getObjectName())) << generic.getObjectName();
    EXPECT_TRUE(name.match(list.getObjectName())) << list.getObjectName();
    EXPECT_EQ(generic.getUrl(), "file:///nothing.mp3");
    EXPECT_EQ(generic.getActiveResourceUrl(), "file:///nothing.mp3");
}

// Comparing thread counts shows that a constructor which throws leaves no worker behind.
TEST_F(GenericPlayerTest, ConstructorsRefuseBadInputBeforeAnyThreadStarts) {
    const int before = threadCount();
    // The bracket of the IPv6 address is not closed, so parsing the URL fails.
    EXPECT_THROW(GenericPlayer("http://[::1", "null", 48000), Poco::SyntaxException);
    EXPECT_EQ(threadCount(), before);
    // Written out because the text of the exception is checked along with its type.
    try {
        GenericPlayer player("file:///a.mp3", kStereo48, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgumentsException& e) {
        EXPECT_STREQ(e.what(), "device and sink cannot be both empty");
    }
    EXPECT_EQ(threadCount(), before);
}

// Walks one player through its life: before the first open, while it keeps trying to open a file
// that does not exist, and after the stop. What is accepted depends on the phase.
TEST_F(GenericPlayerTest, CallsWithoutAChainAndConfigurationOutsideStopped) {
    GenericPlayer player(urlOf("missing.mp3"), kStereo48, std::make_shared<NullFrameSink>(kStereo48));
    StateJournal first;
    player.setStateCallback(first.callback());

    // Nothing built yet.
    EXPECT_EQ(player.mute(true), ReturnCode::E_BADSTATE);
    EXPECT_EQ(player.setGain(0.5, 0, 0), ReturnCode::E_BADSTATE);
    double gain = -1;
    EXPECT_EQ(player.getGain(&gain), ReturnCode::E_BADSTATE);
    // The value set before the call is still there: a failing getGain does not touch its output.
    EXPECT_EQ(gain, -1);
    EXPECT_EQ(player.setEqualizerGain("b1", 3), ReturnCode::E_BADSTATE);
    EXPECT_EQ(player.getBufferLevel(1000), 0);
    EXPECT_TRUE(log.contains("cannot get buffer level. state=0 chain=null"));
    try {
        player.getMeterLevels(ChannelId::ALL);
        ADD_FAILURE() << "no exception";
    } catch (const NotFoundException& e) {
        EXPECT_STREQ(e.what(), "decoder chain is not created");
    }
    // The mask needs no chain; the player keeps it and reports it back.
    EXPECT_EQ(player.setGainMask(0.5), ReturnCode::OK);
    EXPECT_EQ(player.getGainMask(), 0.5);

    // The rows run in order and build on each other: a margin is judged against the lengths and
    // the timeout that earlier rows left in force, so moving a row can change the expected codes
    // below it.
    const struct {
        const char* name;
        std::function<ReturnCode()> call;
        ReturnCode stopped;
    } configuration[] = {
        {"negative input length", [&] { return player.setInputBufferLength(-1); }, ReturnCode::E_BADVAL},
        {"negative output length", [&] { return player.setOutputBufferLength(-1); }, ReturnCode::E_BADVAL},
        {"negative threshold", [&] { return player.setReadyThreshold(-1); }, ReturnCode::E_BADVAL},
        {"negative timeout", [&] { return player.setInputTimeout(-1, 0); }, ReturnCode::E_BADVAL},
        {"zero timeout", [&] { return player.setInputTimeout(0, 0); }, ReturnCode::E_BADVAL},
        {"timeout under 100 ms", [&] { return player.setInputTimeout(99, 0); }, ReturnCode::E_BADVAL},
        {"negative margin", [&] { return player.setInputTimeout(1000, -1); }, ReturnCode::E_BADVAL},
        // Buffers 0 + 1000 minus the timeout in force (5000) leave no margin.
        {"margin above the buffers", [&] { return player.setInputTimeout(1000, 1); }, ReturnCode::E_BADVAL},
        {"timeout without margin", [&] { return player.setInputTimeout(1000, 0); }, ReturnCode::OK},
        {"empty band list", [&] { return player.setEqualizer({}); }, ReturnCode::E_BADSTATE},
        {"output length", [&] { return player.setOutputBufferLength(6000); }, ReturnCode::OK},
        // Now 0 + 6000 - 1000: a margin of 5000 fits, 5001 does not.
        {"margin that fits", [&] { return player.setInputTimeout(1000, 5000); }, ReturnCode::OK},
        {"margin just above", [&] { return player.setInputTimeout(1000, 5001); }, ReturnCode::E_BADVAL},
        {"margin off", [&] { return player.setInputTimeout(1000, 0); }, ReturnCode::OK},
    };
    for (const auto& c : configuration) {
        EXPECT_EQ(c.call(), c.stopped) << c.name;
    }
    // A band without a name is refused, as there would be no handle for setEqualizerGain.
    EXPECT_THROW(player.setEqualizer({{{"f", "1000"}}}), InvalidArgumentsException);
    EXPECT_EQ(player.setEqualizer({{{"name", "b1"}, {"f", "1000"}, {"t", "q"}, {"w", "1"}, {"g", "0"}}}),
              ReturnCode::OK);
    EXPECT_EQ(player.setEqualizerGain("b1", 3), ReturnCode::OK);
    // The same refusal with an equalizer already in place. The next line finds band b1 still
    // there, so a bad list replaces nothing.
    EXPECT_THROW(player.setEqualizer({{{"f", "1000"}}}), InvalidArgumentsException);
    EXPECT_EQ(player.setEqualizerGain("b1", 4), ReturnCode::OK); // the old equalizer stays

    // The file does not exist: the player keeps retrying in OPENING.
    ASSERT_EQ(player.open(), ReturnCode::OK);
    ASSERT_TRUE(stateBecomes(player, State::OPENING, 1s));
    EXPECT_EQ(player.open(), ReturnCode::E_BADSTATE);
    EXPECT_TRUE(log.contains("cannot start from state=1"));
    // What the player uses to open its input and build its output is locked now, while the
    // threshold, the timeout and the loop flag may change at any time.
    const struct {
        const char* name;
        std::function<ReturnCode()> call;
        ReturnCode result;
    } running[] = {
        {"input length", [&] { return player.setInputBufferLength(100); }, ReturnCode::E_BADSTATE},
        {"output length", [&] { return player.setOutputBufferLength(100); }, ReturnCode::E_BADSTATE},
        {"codec", [&] { return player.forceCodec(CodecId::MP3); }, ReturnCode::E_BADSTATE},
        {"format", [&] { return player.forceInputFormat("mp3", {}); }, ReturnCode::E_BADSTATE},
        {"equalizer",
         [&] {
             return player.setEqualizer({{{"name", "b2"}}});
         },
         ReturnCode::E_BADSTATE},
        {"threshold", [&] { return player.setReadyThreshold(100); }, ReturnCode::OK},
        {"timeout", [&] { return player.setInputTimeout(1000, 0); }, ReturnCode::OK},
        {"loop", [&] { return player.setPlaybackLoop(true); }, ReturnCode::OK},
    };
    for (const auto& c : running) {
        EXPECT_EQ(c.call(), c.result) << c.name;
    }
    StateJournal second;
    // Has no effect while the player is running: FINISHED goes to the first journal, and the
    // second stays empty.
    player.setStateCallback(second.callback());
    EXPECT_EQ(player.stop(), ReturnCode::OK);
    ASSERT_TRUE(stateBecomes(player, State::FINISHED, 3s)) << log.dump();
    EXPECT_TRUE(first.reached(State::FINISHED, 1s));
    EXPECT_TRUE(second.received().empty());
    EXPECT_TRUE(log.contains("state --> FINISHED (while opening)"));
    // FINISHED is final; this player cannot be opened again.
    EXPECT_EQ(player.open(), ReturnCode::E_BADSTATE);
}

TEST_F(GenericPlayerTest, SinkPlayerPlaysAFileThroughEveryState) {
    const std::string url = serveTone("tone.mp3", 3);
    auto recorder = pacedRecorder();
    GenericPlayer player(url, kStereo48, recorder);
    StateJournal journal;
    player.setStateCallback(journal.callback());
    std::mutex metadataMutex;
    std::string title;
    player.setMetadataCallback([&](std::map<std::string, std::string> metadata) {
        std::lock_guard<std::mutex> lock(metadataMutex);
        // Metadata without a title must not overwrite one already received.
        if (metadata.count("title")) {
            title = metadata["title"];
        }
    });
    std::mutex faderMutex;
    std::vector<FaderEvent> fades;
    std::set<std::thread::id> faderThreads;
    player.setFaderCallback([&](FaderEvent event) {
        // The callback runs on a thread of the player, so the test takes the same lock before it
        // reads the results.
        std::lock_guard<std::mutex> lock(faderMutex);
        fades.push_back(event);
        faderThreads.insert(std::this_thread::get_id());
    });
    // The threshold lies below the output buffer of 1000 ms set next, so the level can reach it
    // and the player becomes READY without play. The defaults would not allow that.
    ASSERT_EQ(player.setReadyThreshold(500), ReturnCode::OK);
    ASSERT_EQ(player.setOutputBufferLength(1000), ReturnCode::OK);
    ASSERT_EQ(player.open(), ReturnCode::OK);
    // Uses the history and not the current state, so it works however soon the change is seen.
    ASSERT_TRUE(journal.reached(State::READY, 10s)) << log.dump();
    ASSERT_EQ(player.play(), ReturnCode::OK);
    ASSERT_TRUE(stateBecomes(player, State::PLAYING, 2s));
    // Fades to 0.5 over 200 ms, which has to bring one STARTED and one COMPLETED.
    EXPECT_EQ(player.setGain(0.5, 200, 0), ReturnCode::OK);
    double gain = 0;
    EXPECT_EQ(player.getGain(&gain), ReturnCode::OK);
    ASSERT_TRUE(journal.reached(State::FINISHED, 20s)) << log.dump();

    // The whole list is compared, so a skipped, repeated or swapped state fails the test.
    EXPECT_EQ(journal.received(), (std::vector<State>{State::OPENING, State::BUFFERING, State::READY, State::PLAYING,
                                                      State::DRAINING, State::FINISHED}));
    const auto threads = journal.threadIds();
    ASSERT_EQ(threads.size(), 1u);
    // Callbacks come from the player's own thread, not from the one that called open or play.
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(faderMutex);
        EXPECT_EQ(fades, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::COMPLETED}));
        EXPECT_EQ(faderThreads, threads); // the executor's single worker
    }
    {
        std::lock_guard<std::mutex> lock(metadataMutex);
        EXPECT_EQ(title, "Sine 1k");
    }
    EXPECT_EQ(player.open(), ReturnCode::E_BADSTATE);
    log.clear();
    EXPECT_EQ(player.getBufferLevel(1000), 0);
    // The chain is released at the end of playback, so the level is 0 and the log line shows state
    // 6, FINISHED.
    EXPECT_TRUE(log.contains("cannot get buffer level. state=6 chain=null"));

    const std::vector<std::int16_t> played = test::withoutGaps(samplesOf(*recorder));
    // Halved for the two channels and then divided by the rate: 288000 values are 144000 stereo
    // samples, or 3 s.
    EXPECT_NEAR(played.size() / 2 / 48000.0, 3.0, 0.05);
    // A wrong rate conversion would move the pitch: 44.1 kHz audio played at 48 kHz would come out
    // at about 1088 Hz.
    EXPECT_NEAR(test::peakFrequency(played, 2, 48000), 1000, 15);
}

TEST_F(GenericPlayerTest, StopAndDestructionReleaseAWorkerHeldByAFullBuffer) {
    // With the defaults (threshold 2000 ms, output 1000 ms) the level never
    // reaches the threshold: without play the worker blocks in the full FIFO.
    const std::string url = serveTone("long.mp3", 60);
    // Two players get into the same blocked position, one to be ended by stop and the other by its
    // destructor. The 60 s file makes sure that the input does not run out first.
    auto stopped = std::make_unique<GenericPlayer>(url, kStereo48, pacedRecorder());
    auto destroyed = std::make_unique<GenericPlayer>(url, kStereo48, pacedRecorder());
    ASSERT_EQ(stopped->open(), ReturnCode::OK);
    ASSERT_EQ(destroyed->open(), ReturnCode::OK);
    std::this_thread::sleep_for(3s);
    // Still BUFFERING after 3 s, though the buffer holds only 1 s, so the worker is held by the
    // full FIFO.
    ASSERT_EQ(stopped->getState(), State::BUFFERING) << log.dump();
    ASSERT_EQ(destroyed->getState(), State::BUFFERING);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stopped->stop(), ReturnCode::OK);
    EXPECT_TRUE(stateBecomes(*stopped, State::FINISHED, 1s)) << log.dump();
    start = std::chrono::steady_clock::now();
    // Destroying the player without a stop has to free the blocked worker as well, and within a
    // second.
    destroyed.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(GenericPlayerTest, OutputThatCannotBeBuiltIsRetried) {
    const std::string url = serveTone("tone.mp3", 2);
    const struct {
        // The state a stopped player ends in depends on its output: a device can be opened again,
        // a sink is used once.
        const char* name;
        bool sinkPlayer;
        State afterStop;
    } cases[] = {
        {"missing device", false, State::STOPPED},
        {"meter window below 1", true, State::FINISHED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto player = c.sinkPlayer ? std::make_unique<GenericPlayer>(url, kStereo48, pacedRecorder())
                                   : std::make_unique<GenericPlayer>(url, "nosuch", 48000);
        if (c.sinkPlayer) {
            // A meter window of 0 is accepted here and fails only when the output chain is built,
            // which gives the sink player an error to retry.
            player->enableLevelMeter(0);
        }
        const auto opened = std::chrono::steady_clock::now();
        ASSERT_EQ(player->open(), ReturnCode::OK);
        // Retried 2 s apart: the second failure neither fails to come nor
        // comes early.
        EXPECT_TRUE(test::eventually(
            [&] { return log.count("cannot build output chain: ", Poco::Message::PRIO_ERROR) >= 2; }, 7s))
            << log.dump();
        // Counted from open, so it contains the time to open the input, the first failure and the
        // pause. The limit is below 2000 ms to leave some slack, but high enough to catch a retry
        // without a pause.
        EXPECT_GE(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count(),
            1400);
        // Exactly two: a third failure is due another 2 s later.
        EXPECT_EQ(log.count("cannot build output chain: ", Poco::Message::PRIO_ERROR), 2) << log.dump();
        // A retry must not run into something the failed attempt left open.
        EXPECT_EQ(log.count("already open"), 0);
        EXPECT_EQ(player->stop(), ReturnCode::OK);
        EXPECT_TRUE(stateBecomes(*player, c.afterStop, 3s)) << log.dump();
        if (c.afterStop == State::STOPPED) {
            // The device player is back in STOPPED and takes a new open; it then starts from
            // OPENING again.
            EXPECT_EQ(player->open(), ReturnCode::OK);
            EXPECT_TRUE(stateBecomes(*player, State::OPENING, 1s));
        }
    }
}

TEST_F(GenericPlayerTest, WorkerFollowsThresholdPlayAndLoop) {
    const std::string url = serveTone("short.mp3", 2);
    {
        SCOPED_TRACE("loop");
        GenericPlayer player(url, kStereo48, pacedRecorder());
        EXPECT_EQ(player.setReadyThreshold(0), ReturnCode::OK);
        EXPECT_EQ(player.setPlaybackLoop(true), ReturnCode::OK);
        ASSERT_EQ(player.open(), ReturnCode::OK);
        ASSERT_EQ(player.play(), ReturnCode::OK);
        // Three reopenings mean that the 2 s file was played about three times, some 6 s at the
        // sink's pace, hence the limit of 15 s.
        EXPECT_TRUE(test::eventually([&] { return log.count("reopening input... (loop)") >= 3; }, 15s)) << log.dump();
        // Looping keeps the player in PLAYING; it does not pass through DRAINING or FINISHED
        // between rounds.
        EXPECT_EQ(player.getState(), State::PLAYING);
    }
    // Two ways out of buffering. A threshold of 60000 ms cannot be reached with a 2 s file, so
    // play ends the wait and READY is skipped. A threshold of 0 is met by an empty buffer, and
    // READY comes before play.
    const struct {
        const char* name;
        int threshold;
        bool playAtOnce;
        const char* line;
        bool ready;
    } cases[] = {
        {"play before the threshold", 60000, true, "state --> PLAYING (play was set)", false},
        {"threshold 0", 0, false, "state --> READY (lv/th = 0/0)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log still holds lines of the player before, which could satisfy the wait below.
        log.clear();
        GenericPlayer player(url, kStereo48, pacedRecorder());
        StateJournal journal;
        player.setStateCallback(journal.callback());
        EXPECT_EQ(player.setReadyThreshold(c.threshold), ReturnCode::OK);
        ASSERT_EQ(player.open(), ReturnCode::OK);
        if (c.playAtOnce) {
            EXPECT_EQ(player.play(), ReturnCode::OK);
        }
        EXPECT_TRUE(test::eventually([&] { return log.contains(c.line); }, 5s)) << log.dump();
        if (!c.playAtOnce) {
            // Called only after the READY line was seen. An earlier play could take the player
            // past READY and spoil the count at the end.
            EXPECT_EQ(player.play(), ReturnCode::OK);
        }
        ASSERT_TRUE(journal.reached(State::FINISHED, 10s)) << log.dump();
        const auto states = journal.received();
        EXPECT_EQ(std::count(states.begin(), states.end(), State::READY), c.ready ? 1 : 0);
    }
}

TEST_F(GenericPlayerTest, ReadTimeoutWhileBufferingStops) {
    // Nobody sends to this port. RTP over UDP has no connection to refuse, so the opening succeeds
    // and the lack of data shows up only as a read timeout in BUFFERING.
    const std::string url = test::RtpToneSender::url(test::freeRtpPort());
    {
        SCOPED_TRACE("device player");
        GenericPlayer player(url, "null", 48000);
        ASSERT_EQ(player.setInputTimeout(1000, 0), ReturnCode::OK);
        ASSERT_EQ(player.open(), ReturnCode::OK);
        // The number in the line is the timeout set above, which shows that the setting reached
        // the reader.
        EXPECT_TRUE(test::eventually([&] { return log.contains("read timeout (t=1000ms)"); }, 10s)) << log.dump();
        EXPECT_TRUE(stateBecomes(player, State::STOPPED, 2s));
        EXPECT_TRUE(log.contains("state --> STOPPED (error while BUFFERING)"));
    }
    {
        SCOPED_TRACE("sink player");
        log.clear();
        GenericPlayer player(url, kStereo48, pacedRecorder());
        ASSERT_EQ(player.setInputTimeout(1000, 0), ReturnCode::OK);
        ASSERT_EQ(player.open(), ReturnCode::OK);
        EXPECT_TRUE(test::eventually([&] { return log.contains("read timeout (t=1000ms)"); }, 10s)) << log.dump();
        // The log line is awaited first because it names the cause; the state alone would not tell
        // an error from other ways to STOPPED.
        EXPECT_TRUE(test::eventually([&] { return log.contains("state --> STOPPED (error while BUFFERING)"); }, 2s));
        EXPECT_TRUE(stateBecomes(player, State::STOPPED, 1s));
        // Its sink went with the clean-up.
        EXPECT_EQ(player.open(), ReturnCode::E_BADSTATE);
        // Unlike a stop, a read error leaves the sink player in STOPPED, yet without its sink it
        // has nothing to play to, and open says so.
        EXPECT_TRUE(log.contains("cannot open without sink or device"));
    }
}

// A stop with no input I/O under way leaves no abort behind for the next
// opening to trip over (it would fail and retry 2 s later).
TEST_F(GenericPlayerTest, StopWhileIdleDoesNotFailTheNextOpening) {
    const std::string url = serveTone("idle.mp3", 2);
    GenericPlayer player(url, "null", 48000);
    // With a threshold of 0 the player gets to READY without play and rests there, which gives the
    // stop its idle moment.
    ASSERT_EQ(player.setReadyThreshold(0), ReturnCode::OK);
    // Stopping a player that was never opened is allowed and must leave no trace for the open
    // below.
    EXPECT_EQ(player.stop(), ReturnCode::OK); // STOPPED
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(player.open(), ReturnCode::OK);
        ASSERT_TRUE(stateBecomes(player, State::READY, 10s)) << log.dump();
        EXPECT_EQ(player.stop(), ReturnCode::OK);
        ASSERT_TRUE(stateBecomes(player, State::STOPPED, 5s)) << log.dump();
        EXPECT_EQ(player.stop(), ReturnCode::OK); // STOPPED again
    }
    // The states alone could hide a failed attempt, because the retry 2 s later would still reach
    // READY within 10 s.
    EXPECT_FALSE(log.contains("open failed")) << log.dump();
    EXPECT_EQ(log.count("state --> OPENING..."), 2);
}

/// A server that takes every connection and never answers; counts them.
class SilentServer {
public:
    // Port 0 lets the system choose a free port, which url reads back from the socket.
    SilentServer() : listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        acceptor = std::thread([this] {
            while (!done) {
                // Waits at most 50 ms at a time, so the loop sees `done` soon after it is set even
                // when nobody connects.
                if (listener.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
                    // The sockets are kept because dropping the last reference closes the
                    // connection, and the client would see an end instead of silence.
                    held.push_back(listener.acceptConnection());
                    ++accepted;
                }
            }
        });
    }
    ~SilentServer() {
        // The flag has to be set before the join, or the loop would not end. The join has to come
        // before the members go, as the thread uses the listener and the list.
        done = true;
        acceptor.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.address().port()) + "/s.mp3"; }
    int connections() const { return accepted; }

private:
    Poco::Net::ServerSocket listener;
    std::vector<Poco::Net::StreamSocket> held;
    // Atomic because the test reads the counter while the acceptor thread raises it.
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread acceptor;
};

// An opening that keeps timing out against a silent server: retried at once
// the first time, then ever later, logged once, and a stop ends the wait.
TEST_F(GenericPlayerTest, FailingOpeningsBackOff) {
    SilentServer silent;
    GenericPlayer player(silent.url(), kStereo48, pacedRecorder());
    // The shortest timeout the player accepts; 99 ms is refused. It keeps the attempts short
    // beside the pauses between them.
    ASSERT_EQ(player.setInputTimeout(100, 0), ReturnCode::OK);
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_EQ(player.open(), ReturnCode::OK);
    // Attempts start at 0, 0.1, 1.2, 3.3 and 7.4 s; one every 0.1 s without a back-off.
    EXPECT_TRUE(test::eventually([&] { return silent.connections() >= 4; }, 6s));
    // With a timeout of 0.1 s and pauses of 0, 1, 2 and 4 s, the fourth attempt starts at 0.1 +
    // 1.1 + 2.1 = 3.3 s. Reaching four connections before 3 s would mean that the pauses do not
    // grow.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count(),
              3000);
    // The fifth attempt is not due before 7.4 s, so the count is still four here.
    EXPECT_EQ(silent.connections(), 4);
    EXPECT_EQ(player.getState(), State::OPENING);
    // Four attempts but one error line: repeated failures do not fill the log.
    EXPECT_EQ(log.count("cannot open input: ", Poco::Message::PRIO_ERROR), 1) << log.dump();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(player.stop(), ReturnCode::OK);
    EXPECT_TRUE(stateBecomes(player, State::FINISHED, 2s));
    // The stop falls into the pause of 4 s, so ending within 2 s means that the pause was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
}

TEST_F(GenericPlayerTest, UnknownInputFormatStaysOpening) {
    dir.makeDirectory("www");
    // A generated video without an audio stream: the file opens well, but there is no audio format
    // to find in it.
    test::ffmpeg({"-f", "lavfi", "-i", "color=s=64x64:d=2", dir.file("www/video.mkv")});
    GenericPlayer player(urlOf("video.mkv"), kStereo48, pacedRecorder());
    ASSERT_EQ(player.open(), ReturnCode::OK);
    EXPECT_TRUE(test::eventually(
        [&] { return log.count("input format is unknown. retrying in 5s", Poco::Message::PRIO_NOTICE) > 0; }, 5s))
        << log.dump();
    std::this_thread::sleep_for(1s);
    // One second later the player is still inside its 5 s pause. An unknown format is treated as
    // something that may change, not as a reason to give up.
    EXPECT_EQ(player.getState(), State::OPENING);
    EXPECT_EQ(player.stop(), ReturnCode::OK);
    // The limit is shorter than the pause, so the stop has to interrupt it.
    EXPECT_TRUE(stateBecomes(player, State::FINISHED, 2s));
}

TEST_F(GenericPlayerTest, EnabledBandRaisesTheTone) {
    const std::string url = serveTone("eq.mp3", 2);
    // Plays the same file with the same band and changes only whether the equalizer is enabled, so
    // the ratio of the two results is the effect of the band alone.
    auto rmsWith = [&](bool enabled) {
        auto recorder = pacedRecorder();
        GenericPlayer player(url, kStereo48, recorder);
        // Has to come before open, since a running player refuses a new equalizer.
        EXPECT_EQ(player.setEqualizer({{{"name", "b1"}, {"f", "1000"}, {"t", "q"}, {"w", "1"}, {"g", "12"}}}),
                  ReturnCode::OK);
        player.enableEqualizer(enabled);
        EXPECT_EQ(player.setReadyThreshold(0), ReturnCode::OK);
        EXPECT_EQ(player.open(), ReturnCode::OK);
        EXPECT_EQ(player.play(), ReturnCode::OK);
        EXPECT_TRUE(stateBecomes(player, State::FINISHED, 10s)) << log.dump();
        // Removes the fill before the samples are counted; otherwise the range below would not
        // fall in the middle of the tone. Indexes 48000 to 144000 of interleaved stereo are 0.5 s
        // to 1.5 s.
        const auto samples = test::withoutGaps(samplesOf(*recorder));
        // The middle second: away from the edges of the tone and the filter.
        return test::rms(std::vector<std::int16_t>(samples.begin() + 48000, samples.begin() + 3 * 48000));
    };
    const double flat = rmsWith(false);
    const double raised = rmsWith(true);
    // The band is centred on the tone at 1000 Hz, so the tone gets the full 12 dB, about four
    // times the amplitude.
    EXPECT_NEAR(test::ratioDb(raised, flat), 12.0, 0.5);
    EXPECT_TRUE(log.contains("using equalizer "));
}

// Each of `runs` short plays reports its states in the order it logs them.
void GenericPlayerTest::stateCallbacksKeepTheOrderOfTheChanges(int runs) {
    dir.makeDirectory("www");
    // A clip of 0.3 s makes the states follow each other closely, which is when callbacks could
    // overtake one another.
    test::makeSine(dir.file("www/blip.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 0.3);
    const std::string url = urlOf("blip.mp3");
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // Starts each run with an empty log, so the lines read below belong to this run.
        log.clear();
        GenericPlayer player(url, kStereo48, pacedRecorder());
        StateJournal journal;
        player.setStateCallback(journal.callback());
        // Lets the short clip reach READY, which it could not do with the default threshold of
        // 2000 ms.
        EXPECT_EQ(player.setReadyThreshold(0), ReturnCode::OK);
        ASSERT_EQ(player.open(), ReturnCode::OK);
        // The states come when the player acts: bounds for a loaded machine.
        ASSERT_TRUE(journal.reached(State::READY, 30s)) << log.dump();
        EXPECT_EQ(player.play(), ReturnCode::OK);
        ASSERT_TRUE(journal.reached(State::FINISHED, 30s)) << log.dump();
        std::vector<State> logged;
        // Matches only the lines with two numbers. "state 3 --> 4" yields the group "4", PLAYING,
        // while a line such as "state --> READY (lv/th = 0/0)" does not match.
        Poco::RegularExpression change("^state \\d --> (\\d)$");
        for (const std::string& text : log.texts(player.getObjectName())) {
            std::vector<std::string> groups;
            // The result counts the whole match and the one group, so 2 means a match, and
            // groups[1] is the new state.
            if (change.split(text, groups) == 2) {
                logged.push_back(static_cast<State>(std::stoi(groups[1])));
            }
        }
        // The log is the reference for the order of the changes, so the test holds for whatever
        // sequence a run takes.
        EXPECT_EQ(journal.received(), logged);
    }
}

TEST_F(GenericPlayerTest, StateCallbacksKeepTheOrderOfTheChanges) {
    // A few runs for everyday use; the test below repeats the same body 20 times and is listed as
    // long at the head of the file.
    stateCallbacksKeepTheOrderOfTheChanges(3);
}

TEST_F(GenericPlayerTest, StateCallbacksKeepTheOrderOfTheChangesRunAfterRun) {
    stateCallbacksKeepTheOrderOfTheChanges(20);
}

} // namespace
} // namespace vela
