// ctest-labels: e2e
// ctest-timeout: 420
// The content store of a running sonarc, fed by the portal simulator.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PeerServers.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/JSON/Array.h>
#include <Poco/MD5Engine.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <algorithm>
#include <atomic>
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

/// An asset record: its id and the content it stands for.
struct Record {
    std::string id;
    std::string bytes;
};

std::string recordsJson(const std::vector<Record>& records) {
    std::string json;
    for (const Record& record : records) {
        json += std::string(json.empty() ? "" : ",") + R"({"id":")" + record.id + R"(","md5":")" + md5Of(record.bytes) +
                R"(","size":)" + std::to_string(record.bytes.size()) + "}";
    }
    return "[" + json + "]";
}

/// "id md5" per record of a stored assets.json, in order; nullopt when it
/// does not parse.
std::optional<std::vector<std::string>> storedList(const std::string& text) {
    const Poco::JSON::Object::Ptr root = vela::jsonParse(text);
    if (!root || !root->getArray("assets")) {
        return std::nullopt;
    }
    const Poco::JSON::Array::Ptr assets = root->getArray("assets");
    std::vector<std::string> list;
    for (std::size_t i = 0; i < assets->size(); ++i) {
        const Poco::JSON::Object::Ptr asset = assets->getObject(static_cast<unsigned>(i));
        list.push_back(asset->getValue<std::string>("id") + " " + asset->getValue<std::string>("md5"));
    }
    return list;
}

std::vector<std::string> listOf(const std::vector<Record>& records) {
    std::vector<std::string> list;
    for (const Record& record : records) {
        list.push_back(record.id + " " + md5Of(record.bytes));
    }
    return list;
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
    void killDevice() {
        run->process().sendSignal(SIGKILL);
        run->waitForExit(10s);
        run.reset();
    }
    void restartDevice() {
        root.remove("/var/log/sonarc.log");
        startDevice();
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

/// Every file at a final name of the asset folder is a record's content.
void expectOnlyVerifiedFiles(const DeviceRoot& root, const std::vector<Record>& records) {
    for (const fs::directory_entry& entry : fs::directory_iterator(root.file("/mnt/data/assets/data"))) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string id = entry.path().filename().string();
        const auto record =
            std::find_if(records.begin(), records.end(), [&](const Record& each) { return each.id == id; });
        ASSERT_NE(record, records.end()) << "unlisted file " << id;
        EXPECT_EQ(md5Of(root.readFile("/mnt/data/assets/data/" + id)), md5Of(record->bytes)) << id;
    }
}

// Each run sends five new 1 MiB assets, served at 256 KiB/s, and kills the
// device 0-3 s later, inside the first download. The last restart fetches
// the whole list: the worker, started before the announcement brings the
// key, waits up to its 60 s before it looks again, then needs 20 s.
TEST_F(AssetStoreTest, KillsDuringDownloadsLeaveOnlyVerifiedFiles) {
    constexpr int kKilledRuns = 20;
    constexpr std::size_t kAssetCount = 5;
    const auto fetchBound = (60s + 20s + 15s) * kSlowdown;
    vela::test::TestDirectory peerDir;
    const vela::test::TestCertificates certs(peerDir.path());
    const auto nginx = vela::test::startNginx(peerDir, certs, "location / { limit_rate 256k; }");
    std::vector<std::string> contents;
    for (std::size_t k = 0; k < kAssetCount; ++k) {
        contents.push_back(randomBytes(1 << 20, static_cast<unsigned>(100 + k)));
        std::ofstream(peerDir.file("www/" + std::to_string(k)), std::ios::binary) << contents.back();
    }
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(0, 3000);

    std::vector<Record> records;
    for (int round = 0; round < kKilledRuns; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        records.clear();
        for (std::size_t k = 0; k < kAssetCount; ++k) {
            records.push_back({"r" + std::to_string(round) + "-" + std::to_string(k), contents[k]});
            portal.post("/asset-behaviour", R"({"id":")" + records.back().id +
                                                R"(","mode":"redirect:http://127.0.0.1:)" +
                                                std::to_string(nginx->port(0)) + "/" + std::to_string(k) + R"("})");
        }
        ASSERT_EQ(portal.respond("SET_ASSETS", R"({"assets":)" + recordsJson(records) + "}"), R"({"result":"OK"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        killDevice();
        EXPECT_EQ(storedList(file("/mnt/data/assets/conf/assets.json")), listOf(records));
        expectOnlyVerifiedFiles(root, records);
        restartDevice();
        EXPECT_TRUE(fs::is_empty(root.file("/mnt/data/assets/data/tmp")));
        expectOnlyVerifiedFiles(root, records);
    }
    const auto complete = [&] {
        return std::all_of(records.begin(), records.end(), [&](const Record& record) {
            return file("/mnt/data/assets/conf/" + record.id + ".md5") == md5Of(record.bytes) &&
                   md5Of(file("/mnt/data/assets/data/" + record.id)) == md5Of(record.bytes);
        });
    };
    EXPECT_TRUE(eventually(complete, fetchBound)) << run->log();
    expectOnlyVerifiedFiles(root, records);
}

// Kills at random moments of a burst of list, fallback and bundle changes
// leave each stored file whole, and a restart writes the fallback playlist
// of the stored list.
TEST_F(AssetStoreTest, KillsDuringRewritesLeaveStoredListsWhole) {
    const auto duration = 120s;
    const std::vector<Record> a = {{"a1", randomBytes(3000, 11)}, {"a2", randomBytes(4000, 12)}};
    const std::vector<Record> b = {{"b1", randomBytes(5000, 13)}, {"b2", randomBytes(6000, 14)}, {"b3", "b"}};
    const std::vector<Record> c = {{"fb-c", randomBytes(2000, 15)}};
    const std::vector<Record> d = {{"fb-d1", randomBytes(2500, 16)}, {"fb-d2", randomBytes(3500, 17)}};
    for (const auto* records : {&a, &b}) {
        for (const Record& record : *records) {
            serve("asset", record.id, record.bytes);
        }
    }
    for (const auto* records : {&c, &d}) {
        for (const Record& record : *records) {
            serve("fallback-track", record.id, record.bytes);
        }
    }
    const std::string setA = R"({"assets":)" + recordsJson(a) + "}", setB = R"({"assets":)" + recordsJson(b) + "}";
    const std::string setC = R"({"tracks":)" + recordsJson(c) + "}", setD = R"({"tracks":)" + recordsJson(d) + "}";
    std::atomic<int> version{1};
    const auto bundle = [&] {
        return R"({"id":"b1","type":"ROTATION","version":)" + std::to_string(version++) +
               R"(,"parameters":{"assets":["a1","b1"]}})";
    };
    ASSERT_EQ(portal.respond("SET_ASSETS", setA), R"({"result":"OK"})");
    ASSERT_EQ(portal.respond("SET_FALLBACK_TRACKS", setC), R"({"result":"OK"})");
    ASSERT_EQ(portal.respond("SET_ASSET_BUNDLE", bundle()), R"({"result":"OK"})");

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(0, 2000);
    const Clock::time_point end = Clock::now() + duration;
    for (int round = 0; Clock::now() < end; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> killed{false};
        std::thread burst([&] {
            for (int i = 0; !killed; ++i) {
                portal.respond("SET_ASSETS", i % 2 == 0 ? setB : setA);
                portal.respond("SET_FALLBACK_TRACKS", i % 2 == 0 ? setD : setC);
                portal.respond("SET_ASSET_BUNDLE", bundle());
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        killDevice();
        killed = true;
        burst.join();

        const auto assets = storedList(file("/mnt/data/assets/conf/assets.json"));
        EXPECT_TRUE(assets == listOf(a) || assets == listOf(b)) << file("/mnt/data/assets/conf/assets.json");
        const auto tracks = storedList(file("/mnt/data/fallback_tracks/conf/assets.json"));
        EXPECT_TRUE(tracks == listOf(c) || tracks == listOf(d)) << file("/mnt/data/fallback_tracks/conf/assets.json");
        EXPECT_TRUE(vela::jsonParse(file("/mnt/data/conf/asset_bundles.json")))
            << file("/mnt/data/conf/asset_bundles.json");
        restartDevice();
        const std::string playlist = tracks == listOf(c) ? "fb-c\n" : "fb-d1\nfb-d2\n";
        EXPECT_EQ(file("/mnt/data/music/playlist.m3u"), playlist);
        if (HasFailure()) {
            break;
        }
    }
}

// A record's md5 in upper case names the same digest: once fetched, the
// file is never fetched again.
TEST_F(AssetStoreTest, UpperCaseDigestIsFetchedOnce) {
    const std::string bytes = randomBytes(10000, 21);
    const std::string digest = md5Of(bytes);
    serve("asset", "upper", bytes);
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[{"id":"upper","md5":")" + Poco::toUpper(digest) + R"("}]})"),
              R"({"result":"OK"})");
    EXPECT_TRUE(eventually([&] { return file("/mnt/data/assets/conf/upper.md5") == digest; }, 30s * kSlowdown))
        << run->log();
    // Past two of the worker's 60 s waits.
    std::this_thread::sleep_for(150s);
    const Poco::JSON::Array::Ptr downloads =
        vela::jsonParse("{\"l\":" + portal.get("/downloads").body + "}")->getArray("l");
    int gets = 0;
    for (std::size_t i = 0; i < downloads->size(); ++i) {
        const std::string path = downloads->getObject(static_cast<unsigned>(i))->getValue<std::string>("path");
        gets += path == "/api/v2/device/asset/upper" ? 1 : 0;
    }
    EXPECT_EQ(gets, 1) << run->log();
    EXPECT_EQ(file("/mnt/data/assets/data/upper"), bytes);
}

} // namespace
