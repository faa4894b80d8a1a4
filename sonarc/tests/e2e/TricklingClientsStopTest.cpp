// ctest-labels: e2e
// ctest-timeout: 400
// The stop while local API clients trickle their requests in, a byte every
// 2 s, and the station has stopped sending in the middle of its stream: the
// stop's own waits (the fade, the local API, the closed source's read and
// drain, the console) add up to no more than its bound.
#include "PlayingDevice.h"
#include "engine/Mp3Tone.h"

#include "PeerServers.h"
#include "TricklingHead.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const sonarc::test::Mount kStalled{"S", "/s.mp3", 523};

class TricklingClientsStopTest : public ::testing::Test, protected sonarc::test::PlayingDevice {};

TEST_F(TricklingClientsStopTest, StopEndsInTimeWithAStalledStation) {
    vela::test::TestDirectory stationDir;
    // 128 kbit/s: 15 s at once, then nothing for ten minutes.
    const std::string mp3 = writeMp3Tone(stationDir.file("tone.mp3"), kStalled.hz, 60);
    const auto station = vela::test::startPausingHttpServer(stationDir, mp3, 15 * 16000, 600);
    const std::string stationUrl = "http://127.0.0.1:" + std::to_string(station->port()) + kStalled.path;
    for (const int clients : {1, 2}) {
        SCOPED_TRACE(std::to_string(clients) + " trickling clients");
        configure(stationUrl);
        writeCurrent(R"({"id": "S", "name": "S", "mainUrl": ")" + stationUrl + R"(", "fallbackUrl": ""})");
        start();
        ASSERT_TRUE(plays(kStalled, 30s)) << run->describe();
        std::vector<std::unique_ptr<sonarc::test::TricklingHead>> trickling;
        for (int i = 0; i < clients; ++i) {
            trickling.push_back(std::make_unique<sonarc::test::TricklingHead>(root.localApiPort(), 2s));
        }
        // The station's first bytes are played out meanwhile: its read waits.
        std::this_thread::sleep_for(3s);
        run->process().sendSignal(SIGTERM);
        const Clock::time_point asked = Clock::now();
        const vela::test::ExitStatus status = run->waitForExit(30s);
        const double took = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(took, 8.0 * kSlowdown) << run->describe();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        RecordProperty("stop_ms_" + std::to_string(clients), static_cast<int>(took * 1000));
        run.reset();
    }
}

} // namespace
