// ctest-labels: threads
// ctest-timeout: 300
// The engine plays tones into a paced sound device that records them; each
// event is marked by its place in the recording and the bands of the tones
// are measured there.
#include "engine/SourceManager.h"

#include "engine/PacedOutput.h"
#include "engine/SourceManagerTestPeer.h"
#include "engine/ToneSource.h"

#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::BandTrace;
using sonarc::test::kTimingHolds;
using sonarc::test::PacedOutput;
using sonarc::test::sineLevelDb;
using sonarc::test::ToneSource;
using vela::test::eventually;
using S = AudioSourceState;

constexpr double kAmplitude = 8192.0;
const double kFull = sineLevelDb(kAmplitude);
/// How close a measured steady tone must be to its own level.
constexpr double kSteadyDb = 0.3;

class EnginePacedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vela::initializeAudioLib(); }

    /// Hands the tone to the manager and waits until a pass has opened it.
    std::shared_ptr<ToneSource> openTone(const std::string& name, double hz, int priority, int layer,
                                         bool noFade = false) {
        auto tone = std::make_shared<ToneSource>(name, hz, kAmplitude);
        manager->setSource(tone, name, priority, layer, noFade);
        EXPECT_TRUE(eventually([&] { return tone->getState() == S::OPENING; }, 3s)) << name;
        return tone;
    }
    /// Lets `seconds` of audio pass.
    void play(double seconds) {
        const double until = output->position() + seconds;
        while (output->position() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    /// The place in the recording when `fragment` is first logged (polled every
    /// millisecond); -1 when it is not logged within `seconds` of audio.
    double markWhenLogged(const std::string& fragment, double seconds) {
        const double until = output->position() + seconds;
        while (output->position() < until) {
            if (log.count(fragment) > 0) {
                return output->position();
            }
            std::this_thread::sleep_for(1ms);
        }
        return -1.0;
    }
    /// Seconds from `since` until the pass logged `fragment` (a source it
    /// started); -1 when it did not log it once.
    double passDelay(const std::string& fragment, std::chrono::steady_clock::time_point since) const {
        const auto times = log.times(fragment);
        return times.size() == 1 ? std::chrono::duration<double>(times.front() - since).count() : -1.0;
    }
    /// Ends the run: the manager, then the engine; the recording is complete.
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
    std::optional<PacedOutput> output;
    std::unique_ptr<SourceManager> manager;
};

/// Checks a linear 5 s fade of `band` after `mark`: rising from silence to
/// `full` (the band's measured steady level), or falling from it to silence;
/// returns where it started.
double expectFiveSecondFade(const BandTrace& band, double mark, double full, bool rising) {
    const double start = rising ? band.firstAbove(mark - 0.2, full - 40.0) : band.firstBelow(mark - 0.2, full - 0.1);
    const double end = rising ? band.firstAbove(start, full - 0.1) : band.firstBelow(start, full - 40.0);
    EXPECT_GE(start, mark - 0.1);
    EXPECT_LT(start, mark + 0.3) << "the pass starts it at once";
    EXPECT_NEAR(end - start, 5.0, 0.3) << (rising ? "rise " : "fall ") << start << " .. " << end;
    return start;
}

TEST_F(EnginePacedTest, FadeInThenCrossOver) {
    runUntilNoUnderrun([&] {
        const auto low = openTone("bg300", 440.0, 300, BG);
        play(1.0);
        const double ready300 = output->position();
        const auto readyAt300 = std::chrono::steady_clock::now();
        low->becomeReady();
        play(6.5);

        const auto high = openTone("bg500", 880.0, 500, BG);
        const double ready500 = output->position();
        const auto readyAt500 = std::chrono::steady_clock::now();
        high->becomeReady();
        double stopped300 = -1.0;
        while (output->position() < ready500 + 7.0) {
            if (stopped300 < 0 && log.count("stopping the track id=1 name=src.bg300") == 1) {
                stopped300 = output->position();
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(low->getState(), S::CLOSED);
        finish();
        if (!kTimingHolds) {
            return;
        }

        // A state change runs a pass at once, not at the next second's timer; a
        // busy machine may hold the pass off, and the fade is judged from the
        // place the pass reached.
        const double pass300 = passDelay("BG source bg300(300) started", readyAt300);
        const double pass500 = passDelay("BG source bg500(500) started", readyAt500);
        ASSERT_GE(pass300, 0.0) << log.dump();
        ASSERT_GE(pass500, 0.0) << log.dump();
        EXPECT_LT(pass300, 0.5);
        EXPECT_LT(pass500, 0.5);
        const BandTrace a440 = output->band(440.0);
        const BandTrace a880 = output->band(880.0);
        const double full440 = a440.at(ready300 + 6.0);
        const double full880 = a880.at(ready500 + 6.5);
        EXPECT_NEAR(full440, kFull, kSteadyDb);
        EXPECT_NEAR(full880, kFull, kSteadyDb);
        EXPECT_LT(a440.at(ready300 - 0.3), kFull - 60.0) << "silence before";
        const double rise = expectFiveSecondFade(a440, ready300 + pass300, full440, true);
        EXPECT_NEAR(a440.at(rise + 2.5), full440 - 6.0, 1.0);

        const double crossStart = expectFiveSecondFade(a880, ready500 + pass500, full880, true);
        expectFiveSecondFade(a440, ready500 + pass500, full440, false);
        double crossing = crossStart;
        while (crossing < crossStart + 5.0 && a880.at(crossing) < a440.at(crossing)) {
            crossing += BandTrace::kStep;
        }
        EXPECT_NEAR(a880.at(crossing), full880 - 6.0, 1.5) << "crossing at " << crossing;
        EXPECT_NEAR(a440.at(crossing), full440 - 6.0, 1.5);
        ASSERT_GT(stopped300, 0.0) << log.dump();
        EXPECT_NEAR(stopped300 - ready500, 5.0, 0.5);
    });
}

TEST_F(EnginePacedTest, AForegroundMasksTheBackgroundAndGivesItBack) {
    runUntilNoUnderrun([&] {
        for (const bool noFade : {false, true}) {
            SCOPED_TRACE(noFade ? "without fade" : "with fade");
            std::atomic<int> changes{0};
            if (noFade) {
                manager.reset();
                manager = std::make_unique<SourceManager>(output->engine());
            }
            manager->setChangeCallback([&changes] { ++changes; });
            const auto bg = openTone(noFade ? "bgB" : "bgA", 440.0, 300, BG);
            bg->becomeReady();
            play(5.8);
            const std::string fgName = noFade ? "fgB" : "fgA";
            const auto fg = openTone(fgName, 660.0, 750, FG, noFade);
            fg->becomeReady();
            const double started = markWhenLogged("FG source " + fgName + "(750) started", 1.0);
            ASSERT_GT(started, 0.0) << log.dump();
            play(2.0);
            const double closed = output->position();
            fg->closeByItself();
            play(2.5);
            EXPECT_EQ(changes, 1);
            if (!kTimingHolds) {
                continue;
            }

            // Counted from the start of the foreground's track.
            const double tolerance = noFade ? 0.1 : 0.15;
            const double delay = noFade ? 0.0 : 0.5;
            const BandTrace a440 = output->band(440.0);
            const BandTrace a660 = output->band(660.0);
            // Below -40 dB: the first window wholly under it starts there.
            const double full440 = a440.at(started - 0.3);
            EXPECT_NEAR(full440, kFull, kSteadyDb);
            const double silent = a440.firstBelow(started - 0.2, full440 - 40.0) - BandTrace::kWindow / 2;
            EXPECT_NEAR(silent - started, delay, tolerance) << "background gone";
            // A step: the window half filled is centred on it.
            const double fgStart = a660.firstAbove(started - 0.2, a660.at(closed - 0.3) - 3.0);
            EXPECT_NEAR(fgStart - started, delay, tolerance) << "foreground audible";
            const double back = a440.firstAbove(closed, full440 - 0.5);
            EXPECT_GT(back, closed);
            EXPECT_LE(back - closed, 1.7) << "background back";
            EXPECT_NEAR(a440.at(closed + 2.2), full440, 0.1);
        }
        finish();
    });
}

TEST_F(EnginePacedTest, ABackgroundReadyAsTheForegroundEndsComesInAtFullLevel) {
    runUntilNoUnderrun([&] {
        const auto bg = openTone("bg300", 440.0, 300, BG);
        bg->becomeReady();
        play(1.0);
        const auto fg = openTone("fg750", 660.0, 750, FG, true);
        fg->becomeReady();
        play(1.0);
        const auto next = openTone("bg500", 880.0, 500, BG);
        // Both changes before the next pass looks.
        SourceManagerTestPeer(*manager).whileLocked([&] {
            fg->closeByItself();
            next->becomeReady();
        });
        play(6.0);
        const double settled = output->position() - 0.5;
        finish();
        if (!kTimingHolds) {
            return;
        }

        const BandTrace a880 = output->band(880.0);
        EXPECT_NEAR(a880.at(settled), kFull, kSteadyDb);
    });
}

TEST_F(EnginePacedTest, DestructionFadesThePlayingSourceOutOverTwoSeconds) {
    runUntilNoUnderrun([&] {
        const auto bg = openTone("bg300", 440.0, 300, BG);
        bg->becomeReady();
        play(5.5);
        const double destroyed = output->position();
        const auto started = std::chrono::steady_clock::now();
        manager.reset();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(bg->getState(), S::CLOSED);
        play(0.5);
        output->finish();
        if (!kTimingHolds) {
            return;
        }
        // The fade's two seconds, then the sources' teardown, which a loaded
        // machine stretches by a second; a source that never closes holds it
        // for the ten-second shutdown limit.
        EXPECT_GE(took, 2000ms);
        EXPECT_LE(took, 4000ms);
        EXPECT_EQ(output->xruns(), 0);

        const BandTrace a440 = output->band(440.0);
        const double full440 = a440.at(destroyed - 0.3);
        EXPECT_NEAR(full440, kFull, kSteadyDb);
        const double fadeStart = a440.firstBelow(destroyed - 0.2, full440 - 0.1);
        const double fadeEnd = a440.firstBelow(fadeStart, full440 - 40.0);
        EXPECT_NEAR(fadeStart - destroyed, 0.0, 0.2);
        EXPECT_NEAR(fadeEnd - fadeStart, 2.0, 0.3);
    });
}

} // namespace
