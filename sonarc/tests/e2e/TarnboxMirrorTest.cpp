// ctest-labels: e2e
// ctest-timeout: 300
// A tarnbox folder kept by a running sonarc from nginx: set over the portal,
// mirrored by the periodic task (first pass 80 s after the start), reported.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PeerServers.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

class TarnboxMirrorTest : public ::testing::Test {
protected:
    TarnboxMirrorTest() {
        server.makeDirectory("www/box");
        vela::test::writeTextFile(server.file("www/box/list.m3u"), "#EXTM3U\na.mp3\nb.mp3\n");
        vela::test::writeTextFile(server.file("www/box/a.mp3"), std::string(300000, 'a'));
        vela::test::writeTextFile(server.file("www/box/b.mp3"), std::string(200000, 'b'));
        certs = std::make_unique<vela::test::TestCertificates>(server.path());
        nginx =
            vela::test::startNginx(server, *certs, "    location /slow/ { limit_rate 4k; alias @DIR@/www/box/; }\n");
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n");
        run = SonarcRun::withFixture(root);
        if (!eventually([&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST").status == 200; },
                        15s * kSlowdown)) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
    }
    ~TarnboxMirrorTest() override {
        if (run->waitForExit(0ms).ended) {
            return;
        }
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    }

    std::string instance(const std::string& id, int version, const std::string& folder = "box") const {
        return R"({"id":")" + id + R"(","version":)" + std::to_string(version) +
               R"(,"parameters":{"url":"http://127.0.0.1:)" + std::to_string(nginx->port(0)) + "/" + folder +
               R"(/list.m3u","refreshInterval":1}})";
    }
    bool mirrored(const std::string& id) const {
        for (const char* name : {"a.mp3", "b.mp3"}) {
            const std::string local = root.file("/mnt/data/tarnbox/" + id + "/" + name);
            if (!std::filesystem::exists(local) ||
                vela::test::readTextFile(local) !=
                    vela::test::readTextFile(server.file(std::string("www/box/") + name))) {
                return false;
            }
        }
        return true;
    }

    vela::test::TestDirectory server;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(TarnboxMirrorTest, SetMirrorReportAndPlayByName) {
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})", portal.respond("SET_TARNBOX", instance("t1", 1)));
    EXPECT_EQ(R"({"message":"no changes detected","result":"OK"})", portal.respond("SET_TARNBOX", instance("t1", 1)));
    EXPECT_EQ(R"({"message":"SET_TARNBOX exception: what='unsupported scheme'","result":"ERROR"})",
              portal.respond("SET_TARNBOX",
                             R"({"id":"t1","version":2,"parameters":{"url":"ftps://h/l","refreshInterval":1}})"));
    EXPECT_EQ(R"({"result":"OK"})",
              portal.respond("SET_CHANNEL", R"({"id":"x","name":"X","mainUrl":"tarnbox:nope","fallbackUrl":""})"));
    EXPECT_TRUE(run->waitForLog("could not fetch tarnbox playlist for 'nope'", 10s * kSlowdown)) << run->describe();

    ASSERT_TRUE(eventually([&] { return mirrored("t1"); }, 120s * kSlowdown)) << run->describe();
    const PortalSimulator::Answer got = portal.request("GET_TARNBOX", R"({"id":"t1"})");
    ASSERT_EQ(200, got.status);
    const Poco::JSON::Object::Ptr status = got.json()->getObject("data")->getObject("status");
    ASSERT_TRUE(status) << vela::jsonToString(got.json(), 0);
    EXPECT_EQ(status->getValue<std::string>("lastError"), "");
    EXPECT_EQ(status->getValue<Poco::Int64>("nextCheck") - status->getValue<Poco::Int64>("lastCheck"), 60);
    EXPECT_EQ(status->getValue<Poco::UInt64>("totalSize"), 500000u);

    EXPECT_EQ(R"({"result":"OK"})", portal.respond("DELETE_TARNBOX", R"({"id":"t1"})"));
    EXPECT_EQ(R"({"code":"NOT_FOUND","message":"instance was not found","result":"ERROR"})",
              portal.respond("GET_TARNBOX", R"({"id":"t1"})"));
}

TEST_F(TarnboxMirrorTest, SigtermDuringASlowTransferEndsTheRunAtOnce) {
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("t2", 1, "slow")));
    ASSERT_TRUE(run->waitForLog("downloading entry a.mp3", 120s * kSlowdown)) << run->describe();
    std::this_thread::sleep_for(2s);
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(30s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    EXPECT_FALSE(root.exists("/mnt/data/tarnbox/t2/__a.mp3"));
    EXPECT_FALSE(root.exists("/mnt/data/tarnbox/t2/a.mp3"));
}

} // namespace
