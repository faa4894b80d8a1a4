// ctest-labels: e2e
// ctest-timeout: 400
// The stop while local API clients trickle their requests in, a byte every
// 2 s, and the station has stopped sending in the middle of its stream: the
// stop's own waits (the fade, the local API, the closed source's read and
// drain, the console) add up to no more than its bound.
#include "PlayingDevice.h"
#include "engine/Mp3Tone.h"

#include "Eventually.h"
#include "PeerServers.h"
#include "TricklingHead.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const sonarc::test::Mount kStalled{"S", "/s.mp3", 523};

/// True when there is a connection to `port` on 127.0.0.1 and its client has
/// read every byte the server sent: both queues of both ends are empty.
bool everySentByteRead(std::uint16_t port) {
    std::istringstream lines(vela::test::readTextFile("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line); // header
    bool connected = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto portOf = [](const std::string& address) {
            return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
        };
        if (state != "01" || (portOf(local) != port && portOf(remote) != port)) {
            continue;
        }
        connected = true;
        if (queues != "00000000:00000000") {
            return false;
        }
    }
    return connected;
}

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
        // The station's first bytes are all read: the source's read waits.
        ASSERT_TRUE(vela::test::eventually([&] { return everySentByteRead(station->port()); }, 10s * kSlowdown));
        run->process().sendSignal(SIGTERM);
        const Clock::time_point asked = Clock::now();
        const vela::test::ExitStatus status = run->waitForExit(30s);
        const double took = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(took, 8.0 * kSlowdown) << run->describe();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        RecordProperty("stop_ms_" + std::to_string(clients), static_cast<int>(took * 1000));
        // The read still waited when the stop came: it was on the stop's path.
        const std::string log = run->log();
        const std::size_t stopped = log.find("shutting down...");
        ASSERT_NE(stopped, std::string::npos) << run->describe();
        EXPECT_EQ(log.rfind("timeout reading from stream", stopped), std::string::npos) << run->describe();
        run.reset();
    }
}

} // namespace
