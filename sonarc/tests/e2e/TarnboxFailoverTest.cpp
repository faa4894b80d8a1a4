// ctest-labels: e2e
// ctest-timeout: 300
// The tarnbox failover instance on a playing device whose channel is dead:
// mirrored from nginx, it plays as the failover source until it is deleted.
#include "PlayingDevice.h"

#include "Eventually.h"
#include "MediaTools.h"
#include "PeerServers.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using vela::test::eventually;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const int kToneHz = 660;

class TarnboxFailoverTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    TarnboxFailoverTest() {
        server.makeDirectory("www/f1");
        vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(kToneHz) + ":duration=20", "-ac",
                            "2", "-c:a", "libmp3lame", "-b:a", "128k", server.file("www/f1/tone.mp3")});
        vela::test::writeTextFile(server.file("www/f1/list.m3u"), "tone.mp3\n");
        certs = std::make_unique<vela::test::TestCertificates>(server.path());
        nginx = vela::test::startNginx(server, *certs, "");
        configure("http://127.0.0.1:9/dead.mp3");
        start();
    }

    vela::test::TestDirectory server;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
};

TEST_F(TarnboxFailoverTest, PlaysWhileSetAndFallsSilentWhenDeleted) {
    ASSERT_TRUE(eventually([&] { return portal.deviceConnected(); }, 15s * kSlowdown)) << portal.log();
    const std::string instance = R"({"id":"f1","version":1,"parameters":{"url":"http://127.0.0.1:)" +
                                 std::to_string(nginx->port(0)) + R"(/f1/list.m3u","refreshInterval":1}})";
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})", portal.respond("SET_TARNBOX_FAILOVER", instance));
    EXPECT_TRUE(plays({"f1", "", kToneHz}, 120s)) << run->log();

    EXPECT_EQ(R"({"result":"OK"})", portal.respond("DELETE_TARNBOX_FAILOVER", "null"));
    // A removed source plays on for 15 s in case a successor opens, fading out over its last 5 s.
    EXPECT_TRUE(eventually([&] { return levelNow(kToneHz) < -40.0; }, 25s * kSlowdown)) << run->log();
    EXPECT_FALSE(root.exists("/mnt/data/conf/tarnbox_failover.json"));
    // The folder goes at the next pass of the tarnbox task (every 50 s).
    EXPECT_TRUE(eventually([&] { return !root.exists("/mnt/data/tarnbox/f1"); }, 60s * kSlowdown)) << run->log();
    EXPECT_TRUE(stop().exitedWith(0));
}

} // namespace
