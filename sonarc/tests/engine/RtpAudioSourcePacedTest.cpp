// ctest-labels: threads
// ctest-timeout: 600
// ctest-long: RtpAudioSourcePacedTest.PriorityStreamPlaysTenSecondsWithoutGaps
// RTP senders played by the engine into a paced sound device that records
// them: with the main stream's 10 s buffer, lost and back while playing, and
// with the priority stream's 30 ms over everything else.
#include "engine/RtpAudioSource.h"
#include "engine/SourceManager.h"

#include "engine/PacedOutput.h"
#include "engine/ScriptedSource.h"

#include "Eventually.h"
#include "Executors.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "RtpToneSender.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::kTimingHolds;
using sonarc::test::PacedOutput;
using sonarc::test::sineLevelDb;
using vela::test::eventually;
using vela::test::RtpToneSender;
using S = AudioSourceState;
using Clock = std::chrono::steady_clock;

/// ffmpeg's sine source peaks at 1/8 of full scale; the mono stream's upmix
/// to stereo lowers each channel by 3 dB.
const double kToneLevel = sineLevelDb(32768.0 / 8.0) - 3.01;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class RtpAudioSourcePacedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    void TearDown() override {
        // As main does at its end: the sources' last tear-downs (their pumps
        // log) end within the test.
        vela::Executors::shutdown();
    }

    std::shared_ptr<RtpAudioSource> makeSource(const std::string& url, int in, int out, int ready) {
        auto source = std::make_shared<RtpAudioSource>(Poco::URI(url), engineTestFormat(), "rtp");
        EXPECT_TRUE(source->configureBuffers(in, out, ready).ok);
        return source;
    }
    /// Lets `s` seconds of audio pass.
    static void play(PacedOutput& output, double s) {
        const double until = output.position() + s;
        while (output.position() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    /// When `fragment` was first logged (by the log's own time: a busy machine
    /// holds off a poll); waits at most `within`.
    Clock::time_point whenLogged(const std::string& fragment, std::chrono::seconds within) {
        EXPECT_TRUE(eventually([&] { return log.contains(fragment); }, within)) << fragment << "\n" << log.dump();
        const auto times = log.times(fragment);
        return times.empty() ? Clock::now() : times.front();
    }

    void priorityStreamPlaysAtOnceWithoutGaps(double judged);

    vela::test::LogCapture log;
    const std::uint16_t port = vela::test::freeRtpPort();
};

TEST_F(RtpAudioSourcePacedTest, MainStreamPlaysOnceTenSecondsAreBuffered) {
    for (const bool described : {true, false}) {
        SCOPED_TRACE(described ? "query URL" : "bare URL");
        log.clear();
        // A bare URL's sender uses payload type 0: PCMU at 8 kHz by definition.
        const RtpToneSender tone(port, 1.0, 330, "127.0.0.1", described ? 97 : 0);
        PacedOutput output;
        auto manager = std::make_unique<SourceManager>(output.engine());
        auto source = makeSource(described ? RtpToneSender::url(port) : "rtp://127.0.0.1:" + std::to_string(port),
                                 58000, 2000, 10000);
        manager->setSource(source, "MAIN", 300, BG, false);
        const auto ready = whenLogged("state: OPENING --> READY", 30s);
        EXPECT_TRUE(log.contains("source loaded: input="));
        // An opening whose stream paused past the read timeout (a busy machine
        // held a thread off) is opened again: the ten seconds count from the
        // first packet of the opening that became ready.
        Clock::time_point firstPacket = ready;
        for (const auto& at : log.times("input data is available")) {
            firstPacket = at <= ready ? at : firstPacket;
        }
        EXPECT_TRUE(!kTimingHolds || std::abs(seconds(ready - firstPacket) - 10.0) <= 1.0)
            << seconds(ready - firstPacket);
        const double readyAt = output.position();
        play(output, 6.5);
        EXPECT_EQ(source->getState(), S::RUNNING);
        manager.reset();
        output.finish();
        if (kTimingHolds) {
            EXPECT_NEAR(output.peakFrequency(readyAt + 5.0, readyAt + 6.0), 330.0, 15.0);
            EXPECT_NEAR(output.band(330.0).at(readyAt + 5.5), kToneLevel, 1.0) << "full level after the fade-in";
        }
    }
}

// A running stream whose sender stops plays out its buffer, then closes; the
// same sender back brings the tone back.
TEST_F(RtpAudioSourcePacedTest, LostSenderPlaysItsBufferOutAndReturns) {
    auto sender = std::make_unique<RtpToneSender>(port, 1.0, 330);
    PacedOutput output;
    auto manager = std::make_unique<SourceManager>(output.engine());
    auto source = makeSource(RtpToneSender::url(port), 58000, 2000, 10000);
    manager->setSource(source, "MAIN", 300, BG, false);
    ASSERT_TRUE(eventually([&] { return source->getState() == S::RUNNING; }, 15s)) << log.dump();
    play(output, 7.0);

    const std::string closedText = "state: CLOSING --> CLOSED";
    const int closedBefore = log.count(closedText);
    sender->stop();
    const auto stopped = Clock::now();
    const double lost = output.position();
    ASSERT_TRUE(eventually([&] { return source->getState() == S::CLOSING; }, 2s)) << log.dump();
    EXPECT_TRUE(!kTimingHolds || seconds(Clock::now() - stopped) < 0.5) << seconds(Clock::now() - stopped);
    // The next pass opens the closed source again at once: CLOSED may last
    // less than a poll.
    ASSERT_TRUE(eventually([&] { return log.count(closedText) > closedBefore; }, 20s)) << log.dump();

    sender = std::make_unique<RtpToneSender>(port, 1.0, 330);
    ASSERT_TRUE(eventually([&] { return source->getState() == S::RUNNING; }, 30s)) << log.dump();
    const double back = output.position();
    play(output, 6.5);
    manager.reset();
    output.finish();
    if (!kTimingHolds) {
        return;
    }
    const auto band = output.band(330.0);
    const double full = band.at(lost - 1.0);
    EXPECT_NEAR(full, kToneLevel, 1.0);
    const double silentAt = band.firstBelow(lost, full - 40.0);
    ASSERT_GT(silentAt, 0.0);
    EXPECT_NEAR(silentAt - lost, 10.0, 1.5) << "the buffer plays out";
    EXPECT_NEAR(band.at(back + 6.0), kToneLevel, 1.0) << "the tone returns";
}

/// The priority stream's configuration: READY on its first 30 ms, played from
/// a 60 ms buffer over the background without a gap for `judged` seconds.
void RtpAudioSourcePacedTest::priorityStreamPlaysAtOnceWithoutGaps(double judged) {
    std::optional<PacedOutput> output;
    sonarc::test::playUntilNoUnderrun(
        output, [&] { log.clear(); },
        [&] {
            auto manager = std::make_unique<SourceManager>(output->engine());
            auto source = makeSource(RtpToneSender::url(port), 0, 60, 30);
            manager->setSource(source, "PRIORITY", 1000, FG, true);
            ASSERT_TRUE(eventually([&] { return log.contains("source loaded: input="); }, 5s)) << log.dump();
            std::this_thread::sleep_for(1s);

            // Timed from the first packet: the sender's own start-up is not ours.
            RtpToneSender sender(port);
            const auto firstPacket = whenLogged("input data is available", 5s);
            const auto ready = whenLogged("state: OPENING --> READY", 5s);
            EXPECT_TRUE(!kTimingHolds || seconds(ready - firstPacket) < 1.0) << seconds(ready - firstPacket);
            ASSERT_TRUE(eventually([&] { return source->getState() == S::RUNNING; }, 3s)) << log.dump();
            const double running = output->position();
            play(*output, judged + 0.5);
            manager.reset();
            EXPECT_TRUE(output->xruns() == 0 || !kTimingHolds) << output->xruns();
            output->finish();
            if (kTimingHolds) {
                EXPECT_NEAR(output->peakFrequency(running + 0.5, running + 0.5 + judged), 1000.0, 15.0);
                EXPECT_LT(output->longestQuiet(running + 0.5, running + 0.5 + judged), 0.1);
                EXPECT_NEAR(output->band(1000.0).at(running + 0.5 + judged / 2), kToneLevel, 1.0);
            }
        });
}

TEST_F(RtpAudioSourcePacedTest, PriorityStreamPlaysAtOnceWithoutGaps) {
    priorityStreamPlaysAtOnceWithoutGaps(3.0);
}

TEST_F(RtpAudioSourcePacedTest, PriorityStreamPlaysTenSecondsWithoutGaps) {
    priorityStreamPlaysAtOnceWithoutGaps(10.0);
}

} // namespace
