// ctest-labels: threads
// ctest-timeout: 300
// ctest-long: PlaylistPlayerPacedTest.OneEntryRepeatsOverTwentySeconds
// The playlist player on a track of the engine, into a paced sound device that
// records it: entries in order, cross-faded or back to back.
#include "engine/PlaylistPlayer.h"

#include "engine/Mp3Tone.h"
#include "engine/PacedOutput.h"
#include "engine/ScriptedSource.h"

#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "audio/FrameConnector.h"

#include <Poco/Path.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::BandTrace;
using sonarc::test::engineTestFormat;
using sonarc::test::kTimingHolds;
using sonarc::test::PacedOutput;
using sonarc::test::sineLevelDb;
using vela::ReturnCode;
using vela::test::eventually;
using State = vela::AbstractPlayer::State;

/// ffmpeg's sine peaks at 1/8 of full scale; its upmix to stereo lowers each
/// channel by 3 dB.
const double kToneLevel = sineLevelDb(32768.0 / 8.0) - 3.01;

/// A source that plays what the player writes into `output` on its track.
class PlayerTrack : public sonarc::test::ScriptedSource {
public:
    PlayerTrack() : ScriptedSource("player") { output->setHold(true); }

    const std::shared_ptr<vela::FrameConnector> output = std::make_shared<vela::FrameConnector>();

protected:
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override {
        output->setFrameSink(sink);
        output->setHold(false);
        return ScriptedSource::startPlayback(sink);
    }
};

class PlaylistPlayerPacedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    std::string tone(const std::string& name, int hz, double seconds) const {
        return writeMp3Tone(media.file(name), hz, seconds);
    }
    /// Opens the player on `entries` and plays it on a track; returns where
    /// in the recording it started.
    double start(const std::vector<std::string>& entries, int crossFadeMs) {
        vela::Playlist playlist;
        for (const auto& entry : entries) {
            playlist.addEntry(Poco::URI(Poco::Path(entry)));
        }
        player = std::make_unique<PlaylistPlayer>(playlist, track->output, engineTestFormat());
        EXPECT_EQ(player->setCrossFadeTime(crossFadeMs), ReturnCode::OK);
        EXPECT_EQ(player->open(), ReturnCode::OK);
        EXPECT_TRUE(eventually([&] { return player->getState() == State::READY; }, 5s)) << log.dump();
        track->becomeReady();
        output->engine()->startTrack(track, 0, 1.0);
        const double started = output->position();
        EXPECT_EQ(player->play(), ReturnCode::OK);
        return started;
    }
    void play(double seconds) {
        const double until = output->position() + seconds;
        while (output->position() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    void finish() {
        player.reset();
        track->close();
        EXPECT_TRUE(output->xruns() == 0 || !kTimingHolds) << output->xruns();
        output->finish();
    }

    void oneEntryRepeats(double length, std::chrono::milliseconds watched);
    /// Runs `body` on a new output, track and player; see playUntilNoUnderrun.
    template <typename Body> void runUntilNoUnderrun(Body body) {
        sonarc::test::playUntilNoUnderrun(
            output,
            [&] {
                player.reset();
                track.reset();
                log.clear();
            },
            [&] {
                track = std::make_shared<PlayerTrack>();
                body();
            });
    }

    vela::test::LogCapture log;
    vela::test::TestDirectory media;
    std::optional<PacedOutput> output;
    std::shared_ptr<PlayerTrack> track;
    std::unique_ptr<PlaylistPlayer> player;
};

/// Where `band` first crosses `db` after `from`, rising or falling.
double crossing(const BandTrace& band, double from, double db, bool rising) {
    return rising ? band.firstAbove(from, db) : band.firstBelow(from, db);
}

// Each entry ends by fading out over what it still has buffered (the
// cross-fade time) while the next is heard at once at full level.
TEST_F(PlaylistPlayerPacedTest, EntriesCrossFadeOverTheirBuffer) {
    runUntilNoUnderrun([&] {
        const std::vector<int> hz = {330, 440, 550};
        const double started = start({tone("a.mp3", hz[0], 6), tone("b.mp3", hz[1], 6), tone("c.mp3", hz[2], 6)}, 3000);
        play(19.0);
        finish();
        if (!kTimingHolds) {
            return;
        }
        std::vector<BandTrace> bands;
        for (const int f : hz) {
            bands.push_back(output->band(f));
        }
        double from = started;
        for (std::size_t i = 0; i + 1 < hz.size(); ++i) {
            SCOPED_TRACE(std::to_string(hz[i]) + " Hz to " + std::to_string(hz[i + 1]) + " Hz");
            const BandTrace& old = bands[i];
            const BandTrace& next = bands[i + 1];
            const double oldOn = crossing(old, from, kToneLevel - 6.0, true);
            ASSERT_GT(oldOn, 0.0);
            const double full = old.at(oldOn + 1.0);
            EXPECT_NEAR(full, kToneLevel, 1.0);
            const double fadeStart = crossing(old, oldOn + 1.0, full - 0.5, false);
            const double fadeEnd = crossing(old, fadeStart, full - 40.0, false);
            ASSERT_GT(fadeEnd, 0.0);
            EXPECT_NEAR(fadeEnd - fadeStart, 3.0, 0.3) << fadeStart;
            // Past the onset of the old one, which leaks into every band.
            const double nextOn = crossing(next, oldOn + 0.5, full - 40.0, true);
            const double nextFull = crossing(next, nextOn, full - 1.0, true);
            ASSERT_GT(nextFull, 0.0);
            // The fade is seen 0.5 dB down, some 0.2 s in, the onset at once.
            EXPECT_NEAR(nextOn, fadeStart, 0.5) << "the next one starts as the old one fades";
            // A 250 ms window smears a step over its width.
            EXPECT_LT(nextFull - nextOn, BandTrace::kWindow + 0.1);
            EXPECT_NEAR(next.at(nextFull + 1.0), full, 0.3);
            from = nextOn;
        }
    });
}

// Without a cross-fade each entry plays its whole length and the next follows
// without a gap.
TEST_F(PlaylistPlayerPacedTest, EntriesFollowBackToBack) {
    runUntilNoUnderrun([&] {
        const std::vector<int> hz = {330, 440, 550};
        const double started = start({tone("a.mp3", hz[0], 6), tone("b.mp3", hz[1], 6), tone("c.mp3", hz[2], 6)}, 0);
        play(19.0);
        finish();
        if (!kTimingHolds) {
            return;
        }
        double from = started;
        double lastEnd = -1.0;
        for (const int f : hz) {
            SCOPED_TRACE(std::to_string(f) + " Hz");
            const BandTrace band = output->band(f);
            const double on = crossing(band, from, kToneLevel - 6.0, true);
            const double off = crossing(band, on, kToneLevel - 6.0, false);
            ASSERT_GT(off, 0.0);
            // A window is 6 dB down with a quarter of it filled: each edge reads a
            // quarter window outside, the length half a window long. Within 0.1 s,
            // read on the trace's grid.
            EXPECT_NEAR(off - on, 6.0 + BandTrace::kWindow / 2, 0.1 + BandTrace::kStep / 2);
            EXPECT_NEAR(band.at(on + 3.0), kToneLevel, 1.0);
            if (lastEnd > 0) {
                EXPECT_LT(on - lastEnd + BandTrace::kWindow / 2, 0.2) << "no silent gap";
            }
            lastEnd = off;
            from = off - 0.1;
        }
    });
}

/// A playlist of one entry of `length` seconds plays it again and again
/// (three openings at least while `watched` passes), and names it by its file.
void PlaylistPlayerPacedTest::oneEntryRepeats(double length, std::chrono::milliseconds watched) {
    const std::string entry = tone("c d #1.mp3", 440, length);
    start({entry}, 0);
    std::vector<std::string> names;
    const auto until = std::chrono::steady_clock::now() + watched;
    while (std::chrono::steady_clock::now() < until) {
        names.push_back(player->getActiveResourceUrl());
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GE(log.count("opened 'file://"), 3) << log.dump();
    for (const auto& name : names) {
        EXPECT_EQ(name, "c d #1.mp3");
    }
    EXPECT_EQ(player->getState(), State::PLAYING);
    finish();
}

// Over three plays of the entry, as in the longer run.
TEST_F(PlaylistPlayerPacedTest, OneEntryRepeats) {
    runUntilNoUnderrun([&] { oneEntryRepeats(2.0, 7s); });
}

TEST_F(PlaylistPlayerPacedTest, OneEntryRepeatsOverTwentySeconds) {
    runUntilNoUnderrun([&] { oneEntryRepeats(6.0, 20s); });
}

} // namespace
