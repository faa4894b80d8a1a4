// ctest-labels: threads
// ctest-timeout: 300
// Local folders and playlists played by the manager and the engine into a
// paced sound device that records them: the playing file taken away, and an
// entry that never answers under an event.
#include "engine/LocalFilesAudioSource.h"
#include "engine/LocalPlaylistAudioSource.h"
#include "engine/SourceManager.h"

#include "engine/Mp3Tone.h"
#include "engine/PacedOutput.h"
#include "engine/ScriptedSource.h"

#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::BandTrace;
using sonarc::test::engineTestFormat;
using sonarc::test::kTimingHolds;
using sonarc::test::PacedOutput;
using vela::test::eventually;
using S = AudioSourceState;
using Clock = std::chrono::steady_clock;

class LocalPlaylistAudioSourcePacedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    std::string tone(const std::string& name, int hz, double seconds) const {
        return writeMp3Tone(media.file(name), hz, seconds);
    }
    /// The source as LOCAL_USB, scanned at once instead of at the probe timer.
    std::shared_ptr<LocalPlaylistAudioSource> startUsb(const std::string& path) {
        auto source = std::make_shared<LocalPlaylistAudioSource>(path, engineTestFormat(), "LOCAL_USB");
        manager->setSource(source, "LOCAL_USB", 500, BG, false);
        EXPECT_TRUE(eventually([&] { return source->getState() == S::OPENING; }, 3s));
        source->refresh();
        EXPECT_TRUE(eventually([&] { return source->getState() == S::RUNNING; }, 10s)) << log.dump();
        return source;
    }
    /// The place in the recording when `fragment` is first logged; -1 if never.
    double markWhenLogged(const std::string& fragment, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (log.contains(fragment)) {
                return output->position();
            }
            std::this_thread::sleep_for(1ms);
        }
        return -1.0;
    }
    void play(double seconds) {
        const double until = output->position() + seconds;
        while (output->position() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    void finish() {
        manager.reset();
        EXPECT_TRUE(output->xruns() == 0 || !kTimingHolds) << output->xruns();
        output->finish();
    }

    /// Runs `body` on a new output and manager; see playUntilNoUnderrun.
    template <typename Body> void runUntilNoUnderrun(Body body) {
        sonarc::test::playUntilNoUnderrun(
            output, manager, [&] { log.clear(); }, body);
    }

    vela::test::LogCapture log;
    vela::test::TestDirectory media;
    std::optional<PacedOutput> output;
    std::unique_ptr<SourceManager> manager;
};

// Deleting the file that plays fades it out over 1.5 s; two seconds after the
// event the source is closed.
TEST_F(LocalPlaylistAudioSourcePacedTest, DeletingThePlayingFileFadesItOut) {
    runUntilNoUnderrun([&] {
        media.makeDirectory("stick");
        tone("stick/c d.mp3", 440, 30);
        auto source = startUsb(media.file("stick"));
        ASSERT_EQ(source->getActiveResourceUrl(), "c d.mp3");
        play(6.5); // the background's fade-in
        const double steady = output->position();

        const std::string closedText = "--> CLOSED"; // from RUNNING or CLOSING
        const int closedBefore = log.count(closedText);
        Poco::File(media.file("stick/c d.mp3")).remove();
        const auto removed = Clock::now();
        const double event = markWhenLogged("active item (c d.mp3) was modified --> stopping player...", 2s);
        ASSERT_GT(event, 0.0) << log.dump();
        // Timed by its log record: the next pass may open the closed source
        // again before a poll sees it closed.
        ASSERT_TRUE(eventually([&] { return log.count(closedText) > closedBefore; }, 3s)) << log.dump();
        EXPECT_NEAR(std::chrono::duration<double>(log.times(closedText).back() - removed).count(), 2.0, 0.3);
        play(1.0);
        finish();
        if (!kTimingHolds) {
            return;
        }
        const BandTrace band = output->band(440.0);
        const double full = band.at(steady);
        const double fadeStart = band.firstBelow(event - 0.3, full - 0.5);
        const double fadeEnd = band.firstBelow(fadeStart, full - 40.0);
        ASSERT_GT(fadeEnd, 0.0);
        EXPECT_NEAR(fadeEnd - fadeStart, 1.5, 0.2);
    });
}

// While the player waits on an entry that never answers, the engine's mix
// goes on: an event laid over it plays without a gap and the card never runs
// dry.
TEST_F(LocalPlaylistAudioSourcePacedTest, ASilentEntryHoldsNoTrackBack) {
    runUntilNoUnderrun([&] {
        Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
        tone("bg.mp3", 440, 2);
        const std::string event = tone("event.mp3", 660, 8);
        vela::test::writeTextFile(media.file("list.m3u"),
                                  "bg.mp3\nhttp://127.0.0.1:" + std::to_string(silent.address().port()) +
                                      "/stream.mp3\nbg.mp3\n");
        auto events = std::make_shared<LocalFilesAudioSource>(engineTestFormat(), "EVENT");
        manager->setSource(events, "EVENT", 750, FG, false);
        startUsb(media.file("list.m3u"));
        EXPECT_EQ(events->enqueue(event, 1.0, 120), vela::ReturnCode::OK);
        ASSERT_TRUE(eventually([&] { return events->getState() == S::RUNNING; }, 5s)) << log.dump();
        const double running = output->position();
        EXPECT_TRUE(eventually([&] { return log.contains("trying to open 'http://127.0.0.1:"); }, 5s));
        play(6.0);
        finish();
        if (!kTimingHolds) {
            return;
        }
        const BandTrace band = output->band(660.0);
        const double full = band.at(running + 2.0);
        for (double t = running + 1.0; t < running + 6.0; t += BandTrace::kStep) {
            EXPECT_NEAR(band.at(t), full, 1.0) << "at " << t - running << " s";
        }
    });
}

} // namespace
