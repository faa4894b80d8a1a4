// ctest-labels: e2e
// ctest-timeout: 240
// RTP streams at the speaker: ffmpeg senders on 127.0.0.1 as the channel's
// main stream and as the priority stream over it.
#include "PlayingDevice.h"

#include "Eventually.h"
#include "RtpToneSender.h"
#include "UndisturbedRun.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using sonarc::test::Mount;
using vela::test::eventually;
using vela::test::RtpToneSender;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

class RtpChannelTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~RtpChannelTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }
    /// Whether the tone of `hz` gets above -25 dB within the time (stretched under sanitizers).
    bool heard(int hz, std::chrono::seconds within) const {
        return eventually([&] { return levelNow(hz) > -25.0; }, within * kSlowdown, kLevelPoll);
    }
};

// The channel plays its RTP main stream; a priority sender that starts later
// takes the output over it, and the channel comes back once it stops. A run
// in which the main stream's read timed out under the priority stream (a busy
// machine held the reader off past the 250 ms that end an RTP stream; the
// main then buffers its 10 s again) is run again.
TEST_F(RtpChannelTest, PriorityStreamPlaysOverTheRtpChannelWhileItSends) {
    bool mainLost = false;
    vela::test::runUntilUndisturbed(
        3,
        [&] {
            mainLost = false;
            const std::uint16_t mainPort = vela::test::freeRtpPort();
            RtpToneSender mainSender(mainPort, 1.0, 330);
            const std::uint16_t priorityPort = vela::test::freeRtpPort();
            const std::string mainUrl = RtpToneSender::url(mainPort);
            const Mount channel{"R", "", 330};
            configure(mainUrl, "", "100", "\toption priority_url '" + RtpToneSender::url(priorityPort) + "'\n");
            writeList({R"({"id": "R", "name": "RTP", "mainUrl": ")" + mainUrl + R"(", "fallbackUrl": ""})"});
            writeCurrent(R"({"id": "R", "name": "RTP", "mainUrl": ")" + mainUrl + R"(", "fallbackUrl": ""})");
            start({"TZ=UTC"});
            ASSERT_TRUE(plays(channel, 25s)) << run->describe();

            auto prioritySender = std::make_unique<RtpToneSender>(priorityPort, 1.0, 1000);
            // The sender is an ffmpeg whose launch a loaded machine stretches to
            // seconds: the take-over is timed from the priority stream's first data.
            ASSERT_TRUE(run->waitForLog("[src.PRIORITY]  input data is available", 30s * kSlowdown)) << run->describe();
            ASSERT_TRUE(heard(1000, 4s)) << run->describe();
            std::this_thread::sleep_for(1s);
            EXPECT_GT(levelNow(1000), -25.0);
            EXPECT_LT(levelNow(330), -40.0) << run->describe();

            mainLost = run->log().find("[src.MAIN]  state: RUNNING --> CLOSING") != std::string::npos;
            prioritySender.reset();
            EXPECT_TRUE(heard(330, 3s)) << run->describe();
            std::this_thread::sleep_for(1s);
            EXPECT_LT(levelNow(1000), -40.0);
        },
        [&] { return mainLost; });
}

} // namespace
