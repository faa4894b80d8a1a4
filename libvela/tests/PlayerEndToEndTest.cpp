// ctest-labels: slow
// ctest-timeout: 600
// ctest-soak: PlayerEndToEndTest.ConstDelayPlayerHoldsTheDelayOfAFastRtpSenderRunAfterRun
// The players on real peers, recorded by the rig's "tee" device: each case
// runs for tens of seconds of real time.
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "Eventually.h"
#include "IcecastServer.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerServers.h"
#include "ReturnCodePrinter.h"
#include "RtpToneSender.h"
#include "TestCertificates.h"
#include "audio/AlsaSink.h"
#include "audio/BurstConstDelayPlayer.h"
#include "audio/ConstDelayPlayer.h"
#include "audio/FullBufferPlayer.h"
#include "audio/SimplePlayer.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using State = AbstractPlayer::State;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

long long fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

/// The recording from byte `offset` on, without its silent 1 ms blocks.
std::vector<std::int16_t> recordedFrom(const std::string& path, long long offset) {
    const std::vector<std::int16_t> all = test::readRawS16(path);
    const auto first = std::min(all.size(), static_cast<std::size_t>(offset / 2 / 2 * 2));
    return test::withoutGaps(std::vector<std::int16_t>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()));
}

/// Whether `player` reaches `state` within `timeout`.
bool stateBecomes(const AbstractPlayer& player, State state, std::chrono::milliseconds timeout) {
    return test::eventually([&] { return player.getState() == state; }, timeout);
}

class PlayerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        initializeAudioLib();
        rig.startPulse();
    }

    /// A 1 kHz 44.1 kHz stereo MP3 of `seconds` in the served directory.
    std::string makeTone(const std::string& name, double seconds) {
        rig.dir().makeDirectory("www");
        const std::string path = rig.dir().file("www/" + name);
        test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, seconds);
        return path;
    }

    void holdsTheDelayOfAFastRtpSender(int runs);

    test::AlsaTestRig rig;
    test::LogCapture log;
};

// A sender 0.2 % fast: the player finds sync and then holds the delay by
// dropping the surplus, in sync once settled, in `runs` runs. A run that a
// machine too busy disturbed proves nothing about the player: no sync in
// 40 s, the device underran, the sound server stalled, or the level moved
// from one second to the next by more than the player steers (a sender or
// reader held off: seen, a fall of 45 ms that took the level below its band
// for ten seconds, and a rise of 19 ms in the last second that lost sync). It is repeated: up to five runs may
// be disturbed; a player that moves the level so itself is never judged and
// fails.
void PlayerEndToEndTest::holdsTheDelayOfAFastRtpSender(int runs) {
    constexpr std::size_t kSettlingSeconds = 5;
    // From then on the player steers by its small steps only.
    constexpr std::size_t kSteadyFrom = 2 * kSettlingSeconds;
    int judged = 0;
    for (int attempt = 0; attempt < runs + 5 && judged < runs; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        log.clear();
        const std::uint16_t port = test::freeRtpPort();
        test::RtpToneSender sender(port, 1.002);
        // 400 ms of device buffer: a busy machine may hold the writer off for
        // a while without an underrun.
        auto sink = std::make_shared<AlsaSink>("tee", kStereo48, 19200, 960);
        auto player = std::make_unique<ConstDelayPlayer>(test::RtpToneSender::url(port), kStereo48, sink);
        ASSERT_EQ(player->setInputBufferLength(0), ReturnCode::OK);
        ASSERT_EQ(player->setOutputBufferLength(1000), ReturnCode::OK);
        ASSERT_EQ(player->setReadyThreshold(500), ReturnCode::OK);
        // The first packet waits for the sender's launch, which took more
        // than the default 5 s on a loaded machine: no part of the test.
        ASSERT_EQ(player->setInputTimeout(30000, 0), ReturnCode::OK);
        std::atomic<bool> ready{false};
        player->setStateCallback([&](State state) { ready = ready || state == State::READY; });
        ASSERT_EQ(player->open(), ReturnCode::OK);
        ASSERT_TRUE(test::eventually([&] { return ready.load(); }, 40s)) << log.dump();
        ASSERT_EQ(player->play(), ReturnCode::OK);

        if (!test::eventually([&] { return log.contains("(re)gained sync"); }, 40s)) {
            std::printf("attempt %d not judged: no sync in 40 s\n%s\n", attempt, log.dump().c_str());
            continue;
        }
        const long long syncedAt = fileSize(rig.teePath());
        const int xrunsAtSync = sink->getNumXruns();
        const auto start = Clock::now();
        // How far the device's playing ran ahead of the clock, in ms; a
        // steady device keeps it about constant from one second to the next.
        const auto playedAhead = [&] {
            const double played = static_cast<double>(sink->getSampleCount() - sink->getBufferLevel(48000)) / 48.0;
            return played - std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        double worstSecond = 0;
        std::vector<double> averages;
        int lostWhileSettling = 0;
        while (Clock::now() - start < 30s) {
            const auto second = Clock::now();
            const double aheadBefore = playedAhead();
            long long sum = 0;
            int count = 0;
            while (Clock::now() - second < 1s) {
                sum += player->getBufferLevel(1000);
                ++count;
                std::this_thread::sleep_for(20ms);
            }
            averages.push_back(static_cast<double>(sum) / count);
            if (averages.size() == kSettlingSeconds) {
                lostWhileSettling = log.count("lost sync.");
            }
            worstSecond = std::max(worstSecond, std::abs(playedAhead() - aheadBefore));
        }
        std::string seconds;
        for (const double average : averages) {
            seconds += std::to_string(std::lround(average)) + " ";
        }
        EXPECT_EQ(player->getState(), State::PLAYING);
        // The player steers by 13 ms a second at most while it settles, and
        // what it stepped then may still be worked off in the first seconds
        // of sync: a level that moves by more than twice that in a second was
        // moved by the machine. From the tenth second on the player steers
        // by 3 and the packets' arrival moves a second's average by up to
        // 10 ms more (steady runs): a move above 15 ms was the machine's.
        double worstJump = 0;
        bool jumped = false;
        for (std::size_t i = 1; i < averages.size(); ++i) {
            const double jump = std::abs(averages[i] - averages[i - 1]);
            worstJump = std::max(worstJump, jump);
            jumped = jumped || jump > (i < kSteadyFrom ? 2 * 13 : 15);
        }
        // Two periods either way in a second is steady playing.
        if (sink->getNumXruns() != xrunsAtSync || worstSecond > 40 || jumped) {
            std::printf("attempt %d not judged: %d underruns, a second %.0f ms off the clock, a jump of %.0f ms; "
                        "levels %s\n",
                        attempt, sink->getNumXruns() - xrunsAtSync, worstSecond, worstJump, seconds.c_str());
            continue;
        }
        ++judged;
        // Sync is kept and lost at the same drift: found on a second whose
        // average a busy machine bent, it may go again while the steps
        // settle. From the sixth second on it holds.
        EXPECT_EQ(log.count("lost sync."), lostWhileSettling) << seconds << "\n" << log.dump();
        EXPECT_EQ(log.count("(re)gained sync"), lostWhileSettling + 1) << seconds << "\n" << log.dump();
        // Sync is found with steps of up to 13 ms a second still being worked
        // off, which may carry the level past the target by as much again
        // before the small steps of a synced player, 3 ms a second, bring it
        // back (seen on a busy machine: 447 ms in the second second; 435 in
        // the first and 455 in the sixth, back in the band in the tenth).
        // From the eleventh second on every second stays within 40 ms of the
        // target; a player that kept the surplus would be 60 ms over it by
        // the end.
        const auto [lowest, highest] = std::minmax_element(averages.begin() + kSteadyFrom, averages.end());
        EXPECT_GE(*lowest, 500 - 40) << seconds;
        EXPECT_LE(*highest, 500 + 40) << seconds;
        player.reset();

        const std::vector<std::int16_t> recorded = recordedFrom(rig.teePath(), syncedAt);
        ASSERT_GT(recorded.size(), 20u * 48000 * 2) << "the tone was not played after sync";
        EXPECT_NEAR(test::peakFrequency(recorded, 2, 48000), 1000, 25);
    }
    EXPECT_EQ(judged, runs) << "too many runs without steady playing";
}

TEST_F(PlayerEndToEndTest, ConstDelayPlayerHoldsTheDelayOfAFastRtpSender) {
    holdsTheDelayOfAFastRtpSender(1);
}

TEST_F(PlayerEndToEndTest, ConstDelayPlayerHoldsTheDelayOfAFastRtpSenderRunAfterRun) {
    holdsTheDelayOfAFastRtpSender(5);
}

// The server stalls after the first half: the player plays the buffer down to
// the critical level, refills to above the threshold and plays the rest.
TEST_F(PlayerEndToEndTest, FullBufferPlayerRefillsAfterAStallAndPlaysEverything) {
    const std::string path = makeTone("stall.mp3", 12);
    // The pause runs from the request on; it outlasts the first third (4 s,
    // more than the ready threshold) by 5 s, so a busy machine's slow start
    // still leaves the buffer to run dry, and stays within the read timeout.
    auto server = test::startPausingHttpServer(rig.dir(), path, static_cast<std::size_t>(fileSize(path) / 3), 9);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/stall.mp3";
    auto player =
        std::make_unique<FullBufferPlayer>(url, kStereo48, std::make_shared<AlsaSink>("tee", kStereo48, 4800, 960));
    ASSERT_EQ(player->setOutputBufferLength(3000), ReturnCode::OK);
    ASSERT_EQ(player->setReadyThreshold(2000), ReturnCode::OK);
    ASSERT_EQ(player->setInputTimeout(15000, 0), ReturnCode::OK);
    std::atomic<bool> ready{false};
    player->setStateCallback([&](State state) { ready = ready || state == State::READY; });
    ASSERT_EQ(player->open(), ReturnCode::OK);
    ASSERT_TRUE(test::eventually([&] { return ready.load(); }, 10s)) << log.dump();
    ASSERT_EQ(player->play(), ReturnCode::OK);

    ASSERT_TRUE(stateBecomes(*player, State::FINISHED, 40s)) << log.dump();
    EXPECT_EQ(log.count("buffer level critical. start filling - lv=", Poco::Message::PRIO_NOTICE), 1) << log.dump();
    EXPECT_TRUE(log.contains("ms th=2000ms"));
    int refilledAt = 0;
    for (const std::string& text : log.texts(player->getObjectName())) {
        if (std::sscanf(text.c_str(), "buffer refill complete (lv=%dms). resuming audio", &refilledAt) == 1) {
            break;
        }
    }
    EXPECT_GT(refilledAt, 2000) << log.dump();
    // The tee's file plugin holds up to a device buffer (100 ms) until more
    // frames or the close push it out: a machine that reports the end before
    // the silence after it was written would measure that much less tone.
    player.reset();
    EXPECT_NEAR(test::toneSeconds(rig.teePath(), true), 12.0, 0.1);
}

// icecast sends its burst first: the player measures the arrival rate until
// it settles near the stream's rate, then buffers to the threshold and plays.
TEST_F(PlayerEndToEndTest, BurstPlayerWaitsOutTheBurstOfAnIcecastStream) {
    test::IcecastServer icecast(rig.dir());
    icecast.startSource("/live.mp3", 440, 44100);
    BurstConstDelayPlayer player(icecast.url("/live.mp3"), "tee", 48000);
    ASSERT_EQ(player.setInputBufferLength(0), ReturnCode::OK);
    ASSERT_EQ(player.setOutputBufferLength(3000), ReturnCode::OK);
    ASSERT_EQ(player.setReadyThreshold(2000), ReturnCode::OK);
    std::atomic<bool> ready{false};
    player.setStateCallback([&](State state) { ready = ready || state == State::READY; });
    ASSERT_EQ(player.open(), ReturnCode::OK);

    ASSERT_TRUE(test::eventually([&] { return log.contains("receiving initial burst..."); }, 10s)) << log.dump();
    const auto burstSeen = Clock::now();
    // The rates follow "have reached the desired sample rate" in a record of
    // their own: wait for that one.
    int low = 0;
    int rate = 0;
    int high = 0;
    const auto rateLogged = [&] {
        for (const std::string& text : log.texts(player.getObjectName())) {
            if (std::sscanf(text.c_str(), "%d >= %d <= %d", &low, &rate, &high) == 3) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(rateLogged, 20s)) << log.dump();
    EXPECT_LT(Clock::now() - burstSeen, 20s);
    EXPECT_TRUE(log.contains("have reached the desired sample rate"));
    EXPECT_EQ(log.count("receiving initial burst...", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(low, 39690);
    EXPECT_EQ(high, 48510);
    EXPECT_GE(rate, low);
    EXPECT_LE(rate, high);

    ASSERT_TRUE(test::eventually([&] { return ready.load(); }, 10s)) << log.dump();
    const long long playedFrom = fileSize(rig.teePath());
    ASSERT_EQ(player.play(), ReturnCode::OK);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(player.getState(), State::PLAYING);
    EXPECT_EQ(player.stop(), ReturnCode::OK);
    ASSERT_TRUE(stateBecomes(player, State::STOPPED, 10s)) << log.dump();

    const std::vector<std::int16_t> recorded = recordedFrom(rig.teePath(), playedFrom);
    EXPECT_GT(recorded.size(), 2u * 48000 * 2) << "less than 2 s of tone after play";
    EXPECT_NEAR(test::peakFrequency(recorded, 2, 48000), 440, 15);
}

TEST_F(PlayerEndToEndTest, SimplePlayerPlaysAFileWholeAndConnectsAgain) {
    makeTone("tone.mp3", 8);
    test::TestCertificates certs(rig.dir().path());
    auto nginx = test::startNginx(rig.dir(), certs, "");
    SimplePlayer player("http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/tone.mp3", "tee", 48000);
    std::mutex mutex;
    std::vector<bool> reports;
    player.setStatusCallback([&](bool playing) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(playing);
    });
    auto received = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    };

    ASSERT_EQ(player.connect(), 0);
    ASSERT_TRUE(test::eventually([&] { return received() == std::vector<bool>{true}; }, 5s)) << log.dump();
    ASSERT_TRUE(test::eventually([&] { return received() == std::vector<bool>{true, false}; }, 60s)) << log.dump();
    EXPECT_FALSE(player.isConnected());
    // The report comes from the executor while the worker may still be
    // closing the device, which ends the recording.
    std::this_thread::sleep_for(500ms);
    const std::vector<std::int16_t> recorded = recordedFrom(rig.teePath(), 0);
    EXPECT_NEAR(recorded.size() / 2 / 48000.0, 8.0, 0.05);
    EXPECT_NEAR(test::peakFrequency(recorded, 2, 48000), 1000, 15);

    ASSERT_EQ(player.connect(), 0);
    EXPECT_TRUE(test::eventually([&] { return received() == std::vector<bool>{true, false, true}; }, 5s)) << log.dump();
    EXPECT_EQ(player.disconnect(), 0);
    EXPECT_TRUE(test::eventually([&] { return received().size() == 4u; }, 5s)) << log.dump();
}

} // namespace
} // namespace vela
