// ctest-labels: e2e
// ctest-timeout: 240
// The content store of a running sonarc, fed by the portal simulator.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PeerServers.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/JSON/Array.h>
#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

std::string md5Of(const std::string& bytes) {
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

/// sonarc connected to the simulator, which serves assets from `served`.
class AssetStoreTest : public ::testing::Test {
protected:
    AssetStoreTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption playback_url 'http://127.0.0.1:9/A'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n");
        startDevice();
    }
    ~AssetStoreTest() override {
        if (run) {
            stopDevice();
        }
    }

    void startDevice() {
        run = SonarcRun::withFixture(root);
        if (!eventually(
                [&] {
                    return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200;
                },
                15s * kSlowdown)) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
        // Downloads wait for the key the announcement brings.
        if (!run->waitForLog("successful ANNOUNCE", 15s * kSlowdown)) {
            ADD_FAILURE() << run->describe();
        }
    }
    void stopDevice() {
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }

    /// Serves `bytes` as `id` and returns its record's JSON.
    std::string serve(const std::string& folder, const std::string& id, const std::string& bytes,
                      bool withSize = true) {
        fs::create_directories(served.path() + "/" + folder);
        std::ofstream(served.path() + "/" + folder + "/" + id, std::ios::binary) << bytes;
        return R"({"id":")" + id + R"(","md5":")" + md5Of(bytes) + "\"" +
               (withSize ? R"(,"size":)" + std::to_string(bytes.size()) : std::string()) + "}";
    }
    std::string file(const std::string& devicePath) const { return root.readFile(devicePath); }

    vela::test::TestDirectory dir;
    vela::test::TestDirectory served;
    PortalSimulator portal{dir.path(), {"--assets-dir", served.path()}};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(AssetStoreTest, AssetsAndFallbackTracksArriveVerified) {
    const std::string a = randomBytes(200000, 1), b = randomBytes(5000, 2), c = randomBytes(70000, 3);
    const std::string ra = serve("asset", "a1", a), rb = serve("asset", "b2", b, false), rc = serve("asset", "c3", c);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + ra + "," + rb + "," + rc + "]}"), R"({"result":"OK"})");
    EXPECT_LT(Clock::now() - start, 2s * kSlowdown);
    const auto complete = [&] {
        return md5Of(file("/mnt/data/assets/data/a1")) == md5Of(a) && file("/mnt/data/assets/data/b2") == b &&
               file("/mnt/data/assets/data/c3") == c && file("/mnt/data/assets/conf/a1.md5") == md5Of(a) &&
               file("/mnt/data/assets/conf/b2.md5") == md5Of(b) && file("/mnt/data/assets/conf/c3.md5") == md5Of(c);
    };
    ASSERT_TRUE(eventually(complete, 30s * kSlowdown)) << run->log();
    const Poco::JSON::Array::Ptr downloads =
        vela::jsonParse("{\"l\":" + portal.get("/downloads").body + "}")->getArray("l");
    ASSERT_GE(downloads->size(), 3u);
    for (std::size_t i = 0; i < downloads->size(); ++i) {
        const Poco::JSON::Object::Ptr headers = downloads->getObject(static_cast<unsigned>(i))->getObject("headers");
        EXPECT_EQ(headers->getValue<std::string>("X-Sonarc-ApiKey"), "sim-api-key-0001");
        EXPECT_EQ(headers->getValue<std::string>("X-Sonarc-MacAddress"), "00:00:00:00:00:00");
        EXPECT_EQ(headers->getValue<std::string>("User-Agent"), "sonarc-000000");
    }

    const auto stamp = fs::last_write_time(root.file("/mnt/data/assets/conf/assets.json"));
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + rc + "," + ra + "," + rb + "]}"), R"({"result":"OK"})");
    EXPECT_TRUE(run->waitForLog("No changes detected. exit.", 5s));
    EXPECT_EQ(fs::last_write_time(root.file("/mnt/data/assets/conf/assets.json")), stamp);
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + ra + "," + rc + "]}"), R"({"result":"OK"})");
    EXPECT_FALSE(root.exists("/mnt/data/assets/data/b2"));
    EXPECT_FALSE(root.exists("/mnt/data/assets/conf/b2.md5"));

    const std::string c5 = randomBytes(3000, 5), e5 = randomBytes(4000, 6);
    EXPECT_EQ(portal.respond("SET_FALLBACK_TRACKS", R"({"tracks":[)" + serve("fallback-track", "fb-c5", c5) + "," +
                                                        serve("fallback-track", "fb-e5", e5) + "]}"),
              R"({"result":"OK"})");
    EXPECT_EQ(file("/mnt/data/music/playlist.m3u"), "fb-c5\nfb-e5\n");
    EXPECT_TRUE(eventually([&] { return file("/mnt/data/music/fb-c5") == c5 && file("/mnt/data/music/fb-e5") == e5; },
                           30s * kSlowdown))
        << run->log();

    // Bad ids change nothing and name their index.
    const std::string answer = portal.respond("SET_ASSETS", R"({"assets":[)" + ra + R"(,{"id":"../x","md5":""}]})");
    EXPECT_NE(answer.find("index=1"), std::string::npos) << answer;
    EXPECT_EQ(portal.respond("SET_FALLBACK_TRACKS", R"({"tracks":[]})"), R"({"result":"OK"})");
    EXPECT_FALSE(root.exists("/mnt/data/music/playlist.m3u"));
    EXPECT_FALSE(root.exists("/mnt/data/music/fb-c5"));
}

TEST_F(AssetStoreTest, BundlesThroughThePortal) {
    EXPECT_EQ(portal.respond("SET_ASSET_BUNDLE",
                             R"({"id":"b1","type":"ROTATION","version":3,"parameters":{"assets":["a1"]}})"),
              R"({"result":"OK"})");
    const PortalSimulator::Answer listed = portal.request("LIST_ASSET_BUNDLES", "null");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(vela::jsonToString(listed.json()->getObject("data"), 0),
              R"({"bundles":[{"id":"b1","type":"ROTATION","version":3}]})");
    EXPECT_EQ(portal.respond("DELETE_ASSET_BUNDLE", R"({"id":"nope"})"),
              R"({"message":"delete failed in bundle manager","result":"ERROR"})");
    stopDevice();
    startDevice();
    const PortalSimulator::Answer again = portal.request("LIST_ASSET_BUNDLES", "null");
    EXPECT_EQ(vela::jsonToString(again.json()->getObject("data"), 0),
              R"({"bundles":[{"id":"b1","type":"ROTATION","version":3}]})");
}

// SIGTERM never waits out a body that trickles, nor does kill -9 leave a
// file at the final name; the next start empties the temporary folder.
TEST_F(AssetStoreTest, StopsDuringASlowDownload) {
    const auto trickle = vela::test::startFaultyHttpServer(dir, "trickle");
    const std::string record = serve("asset", "slow", "x", false);
    portal.post("/asset-behaviour",
                R"({"id":"slow","mode":"redirect:http://127.0.0.1:)" + std::to_string(trickle->port()) + R"(/"})");
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + record + "]}"), R"({"result":"OK"})");
    ASSERT_TRUE(run->waitForLog("downloading asset 'slow'...", 20s * kSlowdown)) << run->log();
    std::this_thread::sleep_for(2s);
    const Clock::time_point start = Clock::now();
    stopDevice();
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(root.exists("/mnt/data/assets/data/slow"));

    root.remove("/var/log/sonarc.log");
    startDevice();
    ASSERT_TRUE(run->waitForLog("downloading asset 'slow'...", 90s * kSlowdown)) << run->log();
    // The line comes before the connection that creates the file.
    EXPECT_TRUE(eventually([&] { return root.exists("/mnt/data/assets/data/tmp/slow"); }, 20s * kSlowdown));
    run->process().sendSignal(SIGKILL);
    run->waitForExit(10s);
    run.reset();
    EXPECT_FALSE(root.exists("/mnt/data/assets/data/slow"));
    startDevice();
    EXPECT_TRUE(eventually([&] { return fs::is_empty(root.file("/mnt/data/assets/data/tmp")); }, 10s));
}

} // namespace
