// ctest-labels: e2e
// ctest-timeout: 400
// Stations whose opening the network holds: a connect never answered, a head
// that never ends, random bytes, a TLS hello never answered, an RTP port
// nobody sends to or one fed random datagrams. A switch away cuts what they wait on, and so does the stop.
#include "PlayingDevice.h"

#include "GarbageDatagramSender.h"
#include "Eventually.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "RtpToneSender.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

class UnansweredStationTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~UnansweredStationTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    static std::string channel(const std::string& id, const std::string& mainUrl) {
        return R"({"id": ")" + id + R"(", "name": ")" + id + R"(", "mainUrl": ")" + mainUrl +
               R"(", "fallbackUrl": ""})";
    }
    static std::string peerUrl(const vela::test::PeerProcess& peer, int index, const std::string& scheme = "http") {
        return scheme + "://127.0.0.1:" + std::to_string(peer.port()) + "/s" + std::to_string(index) + ".mp3";
    }
    void setChannel(const std::string& json) {
        const auto answer = portal.request("SET_CHANNEL", json, 3000);
        ASSERT_EQ(200, answer.status) << run->describe();
    }
    /// Seconds from a switch to `mount` until its tone is heard.
    double switchAndHear(const sonarc::test::Mount& mount) {
        const Clock::time_point asked = Clock::now();
        setChannel(channelJson(mount));
        EXPECT_TRUE(plays(mount, 45s)) << run->describe();
        return std::chrono::duration<double>(Clock::now() - asked).count();
    }
};

// Five switches half a second apart among stations whose connect is never
// answered, over http and https, or whose TLS hello is read and never
// answered: a healthy station is heard as soon as usual after each.
TEST_F(UnansweredStationTest, SwitchesAmongUnansweredStationsDelayNoHealthyOne) {
    feed({sonarc::test::kMountA, sonarc::test::kMountB, sonarc::test::kMountC, sonarc::test::kMountD});
    configure(url(sonarc::test::kMountA));
    writeCurrent(channelJson(sonarc::test::kMountA));
    start();
    ASSERT_TRUE(plays(sonarc::test::kMountA, 20s)) << run->describe();
    const double usual = switchAndHear(sonarc::test::kMountB);
    const struct {
        const char* name;
        const char* scheme;
        const char* mode; // the faulty HTTP peer's
        sonarc::test::Mount next;
    } cases[] = {
        {"connect never answered", "http", "queuefull", sonarc::test::kMountC},
        {"TLS connect never answered", "https", "queuefull", sonarc::test::kMountD},
        {"TLS hello never answered", "https", "silent", sonarc::test::kMountA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::test::TestDirectory dir;
        const auto peer = vela::test::startFaultyHttpServer(dir, c.mode);
        for (int index = 0; index < 5; ++index) {
            setChannel(channel("U" + std::to_string(index), peerUrl(*peer, index, c.scheme)));
            std::this_thread::sleep_for(500ms);
        }
        const double after = switchAndHear(c.next);
        EXPECT_LT(after, usual + 2.0 * kSlowdown) << "usually " << usual << " s\n" << run->describe();
    }
}

// A stop while the current channel's opening waits on what the network did
// ends by itself, with status 0.
TEST_F(UnansweredStationTest, TheStopEndsInEveryStateTheNetworkMade) {
    const struct {
        const char* name;
        const char* httpMode; // the faulty HTTP peer's; null: an RTP port
        const char* scheme;
        bool rtpGarbage; // random datagrams sent to that port
    } cases[] = {
        {"connect never answered", "queuefull", "http", false},
        {"head that never ends", "trickleheaders", "http", false},
        {"random bytes over HTTP", "garbage", "http", false},
        {"TLS connect never answered", "queuefull", "https", false},
        {"TLS hello never answered", "silent", "https", false},
        {"silent RTP port", nullptr, "", false},
        {"random datagrams over RTP", nullptr, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::test::TestDirectory dir;
        std::unique_ptr<vela::test::PeerProcess> peer;
        std::unique_ptr<vela::test::GarbageDatagramSender> garbage;
        std::string mainUrl;
        if (c.httpMode != nullptr) {
            peer = vela::test::startFaultyHttpServer(dir, c.httpMode);
            mainUrl = peerUrl(*peer, 0, c.scheme);
        } else {
            const std::uint16_t port = vela::test::freeRtpPort();
            mainUrl = vela::test::RtpToneSender::url(port);
            if (c.rtpGarbage) {
                garbage = std::make_unique<vela::test::GarbageDatagramSender>(port);
            }
        }
        configure(mainUrl);
        writeCurrent(channel("X", mainUrl));
        // Each run's lines only: the last run's would be waited on otherwise.
        std::filesystem::remove(root.file("/var/log/sonarc.log"));
        start();
        ASSERT_TRUE(run->waitForLog("[src.MAIN]  state: CLOSED --> OPENING", 20s * kSlowdown)) << run->describe();
        // The opening is in its wait once the peer has its connection (a
        // full accept queue's peer tells of its own, an RTP port of none).
        if (peer) {
            ASSERT_TRUE(vela::test::eventually(
                [&] {
                    return vela::test::readTextFile(dir.file("faulty-http.log")).find("connection") !=
                           std::string::npos;
                },
                10s * kSlowdown))
                << run->describe();
        }
        run->process().sendSignal(SIGTERM);
        const Clock::time_point asked = Clock::now();
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_LT(Clock::now() - asked, 8s * kSlowdown) << run->describe();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }
}

} // namespace
