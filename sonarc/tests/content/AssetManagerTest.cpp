// ctest-labels: threads
// ctest-timeout: 300
#include "content/FallbackTrackManager.h"
#include "content/LocalAssetManager.h"

#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "Exception.h"
#include "JsonUtil.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "PortalSimulator.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/JSON/Array.h>
#include <Poco/MD5Engine.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::UseDeviceRoot;
using vela::test::eventually;
namespace fs = std::filesystem;

namespace {

const char* const kApiKey = "sim-api-key-0001";

// The digest comes in lower-case hex, the form the manager's .md5 files are compared with below.
std::string md5Of(const std::string& bytes) {
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// The same seed gives the same bytes in each run, so a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// A file that does not exist reads as an empty string; callers that care about the difference
// check hasData() as well.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes missing parent folders and replaces a file that is already there.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Without `withSize` the size is 0, which stands for an unknown size: the worker then learns the
// length during the download only.
Asset record(const std::string& id, const std::string& bytes, bool withSize = true) {
    Asset asset;
    asset.id = id;
    asset.md5 = md5Of(bytes);
    asset.size = withSize ? static_cast<std::uint32_t>(bytes.size()) : 0;
    return asset;
}

/// Managers on a fresh device root whose portal is the simulator, serving
/// files from <dir>/served; the API key is the simulator's.
class AssetManagerTest : public ::testing::Test {
protected:
    // The portal is already running here, as its address goes into the package. The package is
    // written before createDevice(), so the device finds the backend from the start.
    AssetManagerTest() {
        vela::initializeCoreLib();
        root.writeUciPackage("application",
                             "config settings 'main_config'\n\toption backend_url '" + portal.url() + "'\n");
        device = createDevice();
        storage = std::make_shared<Storage>(Storage{device->getDataDir(), 0});
        device->apiKey = kApiKey;
        portal.setBehaviour(R"({"mac":"00:00:00:00:00:00"})");
    }

    // Passes on the `storage` and `timing` of this moment. A test that replaces either has to do
    // so before it makes the manager.
    std::unique_ptr<LocalAssetManager> makeLocal() {
        return std::make_unique<LocalAssetManager>(*device, storage, timing);
    }
    std::unique_ptr<FallbackTrackManager> makeFallback() {
        return std::make_unique<FallbackTrackManager>(*device, storage, timing);
    }
    /// Serves `bytes` as asset `id` (folder "asset" or "fallback-track").
    void serve(const std::string& id, const std::string& bytes, const std::string& folder = "asset") {
        writeFile(served.path() + "/" + folder + "/" + id, bytes);
    }
    // Tells the simulator how to answer requests for this id from now on; "ok" returns it to
    // normal.
    void mode(const std::string& id, const std::string& how) {
        portal.post("/asset-behaviour", R"({"id":")" + id + R"(","mode":")" + how + R"("})");
    }
    std::string data(const std::string& name) const { return readFile(root.file("/mnt/data/assets/data/" + name)); }
    bool hasData(const std::string& name) const { return root.exists("/mnt/data/assets/data/" + name); }
    std::string md5File(const std::string& id) const { return root.readFile("/mnt/data/assets/conf/" + id + ".md5"); }
    // Counts requests, finished or not. The simulator answers with a bare array, which is wrapped
    // in an object here because jsonParse() returns objects. The path is compared with the id as
    // it stands, so this works only for ids that need no percent-encoding.
    int downloadsOf(const std::string& id) const {
        const Poco::JSON::Array::Ptr list =
            vela::jsonParse("{\"l\":" + portal.get("/downloads").body + "}")->getArray("l");
        int count = 0;
        for (std::size_t i = 0; i < list->size(); ++i) {
            count += list->getObject(static_cast<unsigned>(i))->getValue<std::string>("path") ==
                     "/api/v2/device/asset/" + id;
        }
        return count;
    }
    // An asset counts as complete when its file is there, the file's digest matches the record and
    // the .md5 file says the same. The digest file is part of it, as without one the worker
    // fetches again.
    bool complete(const std::vector<Asset>& assets) const {
        for (const Asset& asset : assets) {
            if (!hasData(asset.id) || md5Of(data(asset.id)) != asset.md5 || md5File(asset.id) != asset.md5) {
                return false;
            }
        }
        return true;
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::TestDirectory served;
    // Serves from the directory declared above it, which therefore has to be built first and
    // removed last.
    PortalSimulator portal{served.path(), {"--assets-dir", served.path()}};
    std::unique_ptr<Device> device;
    std::shared_ptr<Storage> storage;
    // Short waits, so that a worker tries again several times within one test.
    AssetWorkerTiming timing{200ms, 200ms, 3000ms};
    vela::test::LogCapture logs;
};

TEST_F(AssetManagerTest, DownloadsVerifiesAndPurges) {
    // The ids and sizes cover the edges: a space, a percent sign that must not be taken for an
    // escape, a record without a size and a body of a single byte.
    const std::string a = randomBytes(100000, 1), b = randomBytes(3000, 2), c = randomBytes(1, 3);
    serve("a1", a);
    serve("b 2", b);
    serve("c%33", c);
    const std::vector<Asset> assets{record("a1", a), record("b 2", b, false), record("c%33", c)};
    auto manager = makeLocal();
    manager->setAssets(assets);
    ASSERT_TRUE(eventually([&] { return complete(assets); }, 30s)) << logs.dump();
    for (const Asset& asset : assets) {
        EXPECT_EQ(md5File(asset.id).size(), 32u);
    }
    const Poco::JSON::Array::Ptr downloads =
        vela::jsonParse("{\"l\":" + portal.get("/downloads").body + "}")->getArray("l");
    ASSERT_GE(downloads->size(), 3u);
    int encoded = 0;
    for (std::size_t i = 0; i < downloads->size(); ++i) {
        const Poco::JSON::Object::Ptr request = downloads->getObject(static_cast<unsigned>(i));
        const Poco::JSON::Object::Ptr headers = request->getObject("headers");
        EXPECT_EQ(headers->getValue<std::string>("X-Sonarc-ApiKey"), kApiKey);
        EXPECT_EQ(headers->getValue<std::string>("X-Sonarc-MacAddress"), "00:00:00:00:00:00");
        EXPECT_EQ(headers->getValue<std::string>("User-Agent"), "sonarc-000000");
        const std::string path = request->getValue<std::string>("path");
        // The percent sign has to be encoded itself, giving c%2533. Sent as c%33 it would be
        // decoded to c3, another asset.
        encoded += path == "/api/v2/device/asset/b%202" || path == "/api/v2/device/asset/c%2533";
    }
    // Two in total also means that each of these ids was requested just once.
    EXPECT_EQ(encoded, 2);

    // The same records in another order change nothing on disk.
    const std::string listFile = root.file("/mnt/data/assets/conf/assets.json");
    const auto stamp = fs::last_write_time(listFile);
    logs.clear();
    manager->setAssets({assets[2], assets[0], assets[1]});
    EXPECT_TRUE(logs.contains("No changes detected. exit."));
    EXPECT_EQ(fs::last_write_time(listFile), stamp);

    // A volume change alone rewrites the list but fetches nothing again.
    std::vector<Asset> louder = assets;
    louder[0].volume = 180;
    // Taken before the volume change, so the comparison further down covers both the new volume
    // and the dropped asset.
    const int before = downloadsOf("a1");
    manager->setAssets(louder);
    int volume = 0;
    EXPECT_TRUE(manager->getAssetInfo("a1", nullptr, &volume));
    EXPECT_EQ(volume, 180);

    // Dropping one purges its file and digest at once.
    manager->setAssets({louder[0], louder[2]});
    // Checked without waiting: setAssets() purges before it returns and does not leave that to the
    // worker.
    EXPECT_FALSE(hasData("b 2"));
    EXPECT_FALSE(root.exists("/mnt/data/assets/conf/b 2.md5"));
    EXPECT_TRUE(hasData("a1"));
    // Gives the worker several passes in which it could wrongly fetch a1 again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(downloadsOf("a1"), before);

    // The list survives a restart; start-up purges nothing.
    writeFile(root.file("/mnt/data/assets/data/stray"), "x");
    // The old manager has to be gone first, or two workers would use the same folders at once.
    manager.reset();
    manager = makeLocal();
    manager->reload();
    EXPECT_EQ(manager->getAssets(), (std::vector<Asset>{louder[0], louder[2]}));
    EXPECT_TRUE(hasData("stray"));
    // getPath() returns the decoded path, so the id comes back unchanged only if its percent sign
    // was encoded in the URI. The id is in no list; the URI is formed from the name alone.
    EXPECT_EQ(manager->getAssetUri("a%20b").getPath(), root.file("/mnt/data/assets/data/a%20b"));
}

// A body that fails verification never reaches the final name, and a good
// file stays until a verified one replaces it.
TEST_F(AssetManagerTest, UnverifiedBodiesNeverGoLive) {
    // A shortened or overlong body, an error status or a redirect onto itself fails as a download.
    // With "wrong" the transfer succeeds and only the digest check stops the file, with or without
    // a known size.
    struct Case {
        const char* mode;
        bool withSize;
        bool goodFileFirst;
        const char* line;
    } cases[] = {
        {"cut:50000", true, false, "failed to download 'x'"},
        {"cut:50000", false, false, "failed to download 'x'"},
        {"wrong", true, true, "asset 'x' failed verification"},
        {"wrong", false, false, "asset 'x' failed verification"},
        {"grow:4096", true, false, "failed to download 'x'"},
        {"404", true, false, "failed to download 'x' result="},
        {"500", true, false, "failed to download 'x' result="},
        {"redirect:/api/v2/device/asset/x", true, false, "failed to download 'x' result="},
    };
    const std::string bytes = randomBytes(100000, 7);
    serve("x", bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.withSize ? " sized" : " unsized"));
        const Asset asset = record("x", bytes, c.withSize);
        auto manager = makeLocal();
        if (c.goodFileFirst) {
            manager->setAssets({asset});
            ASSERT_TRUE(eventually([&] { return complete({asset}); }, 20s)) << logs.dump();
            // A lost digest makes the worker fetch the asset again.
            fs::remove(root.file("/mnt/data/assets/conf/x.md5"));
        }
        logs.clear();
        mode("x", c.mode);
        // The record comes after the mode, so that the very first request already gets the bad
        // answer.
        if (!c.goodFileFirst) {
            manager->setAssets({asset});
        }
        std::atomic<bool> polling{true};
        std::atomic<int> bad{0};
        // Watches the final name during the whole case, through the change to the good body too,
        // and counts each sight of anything but the right content. A check at the end alone would
        // miss a bad file that is soon replaced.
        std::thread poller([&] {
            while (polling) {
                if (hasData("x")) {
                    const std::string seen = data("x");
                    bad += seen.size() != bytes.size() || md5Of(seen) != asset.md5;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        // Two lines show that the worker tries again after a failure. From here to the join the
        // checks must be EXPECT: an ASSERT would leave the function while the thread is still
        // running, which ends the whole process.
        EXPECT_TRUE(eventually([&] { return logs.count(c.line) >= 2; }, 20s)) << logs.dump();
        EXPECT_EQ(md5File("x"), "");
        // A file from before the failure stays although its digest is missing; without one nothing
        // may appear.
        EXPECT_EQ(hasData("x"), c.goodFileFirst);
        mode("x", "ok");
        EXPECT_TRUE(eventually([&] { return complete({asset}); }, 20s)) << logs.dump();
        polling = false;
        poller.join();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(fs::is_empty(root.file("/mnt/data/assets/data/tmp")), true);
        // Purges the file and its digest, so the next case starts without x.
        manager->setAssets({});
    }
}

// A correct file whose record gives its digest in upper case is fetched once.
TEST_F(AssetManagerTest, UpperCaseDigestIsFetchedOnce) {
    const std::string bytes = randomBytes(2000, 9);
    serve("u", bytes);
    Asset asset = record("u", bytes);
    asset.md5 = Poco::toUpper(asset.md5);
    auto manager = makeLocal();
    manager->setAssets({asset});
    // Waits for the digest and then reads the data at once, so the file has to be in place before
    // its digest is written. The stored digest is in lower case whatever the record says.
    EXPECT_TRUE(eventually([&] { return md5File("u") == Poco::toLower(asset.md5); }, 20s)) << logs.dump();
    EXPECT_EQ(data("u"), bytes);
    // If the two spellings were compared as they stand, they would differ on each pass and the
    // file would be fetched again and again.
    std::this_thread::sleep_for(2s); // ten idle passes
    EXPECT_EQ(downloadsOf("u"), 1);
}

TEST_F(AssetManagerTest, WaitsWithoutKeyAndWithoutSpace) {
    const std::string bytes = randomBytes(5000, 11);
    serve("s", bytes);
    device->apiKey = "";
    auto manager = makeLocal();
    manager->setAssets({record("s", bytes)});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(downloadsOf("s"), 0);
    // The worker has to be stopped before the key changes, as it uses the same device.
    manager.reset();

    // A reserve beyond the free space, then room for less than the record's
    // size: nothing is fetched. Both by a gigabyte at least, as the suite's
    // other tests change the free space meanwhile.
    device->apiKey = kApiKey;
    const std::uint64_t gib = std::uint64_t{1} << 30;
    const std::uint64_t available = fs::space(root.path()).available;
    Asset tooLarge = record("s", bytes);
    // The file served is still 5000 bytes long. The record's size of almost 4 GiB is what has to
    // stop the download, before any request is made.
    tooLarge.size = std::numeric_limits<std::uint32_t>::max();
    const struct {
        std::uint64_t reserve;
        Asset asset;
    } cases[] = {{available + gib, record("s", bytes)}, {available > gib ? available - gib : 0, tooLarge}};
    // The first reserve is 1 GiB above the free space. The second leaves 1 GiB of room, or less on
    // a smaller disk, for a record of almost 4 GiB, so about 3 GiB are lacking.
    for (const auto& c : cases) {
        storage = std::make_shared<Storage>(Storage{device->getDataDir(), c.reserve});
        logs.clear();
        manager = makeLocal();
        manager->setAssets({c.asset});
        // The second message shows that the worker waits and looks again instead of giving up on
        // the asset.
        EXPECT_TRUE(
            eventually([&] { return logs.count("There's no space available to proceed with download!") >= 2; }, 5s));
        manager.reset();
        EXPECT_EQ(downloadsOf("s"), 0);
    }
    // With the reserve gone the same asset is fetched, so it was the lack of space that held it
    // back.
    storage = std::make_shared<Storage>(Storage{device->getDataDir(), 0});
    manager = makeLocal();
    manager->setAssets({record("s", bytes)});
    EXPECT_TRUE(eventually([&] { return complete({record("s", bytes)}); }, 10s)) << logs.dump();
}

// A small file system as the data folder: a body larger than the room
// above the reserve never fills it, nor one larger than the disk.
TEST_F(AssetManagerTest, FullDiskNeverTakesTheReserve) {
    const std::string data = root.file("/mnt/data");
    fs::create_directories(data);
    // Mounting needs rights that a normal user or a container may not have, so the test is skipped
    // there rather than failed.
    if (std::system(("mount -t tmpfs -o size=4m tmpfs '" + data + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Declared before the manager, so it runs after the manager's worker has stopped, and on an
    // early return as well. It also runs before the fixture removes the device root. The lazy
    // unmount works even while a file is still open.
    struct Unmount {
        std::string path;
        ~Unmount() { std::system(("umount -l '" + path + "'").c_str()); }
    } unmount{data};
    // 2 MiB of the 4 MiB are taken. Less the reserve of 1 MiB, about 1 MiB is left for a body of 3
    // MiB.
    writeFile(data + "/filler", randomBytes(2 << 20, 3));
    const std::string big = randomBytes(3 << 20, 4);
    serve("big", big);
    storage = std::make_shared<Storage>(Storage{data, 1 << 20});
    auto manager = makeLocal();
    std::atomic<bool> polling{true};
    std::atomic<std::uintmax_t> largest{0};
    std::thread poller([&] {
        while (polling) {
            std::error_code error;
            largest = std::max<std::uintmax_t>(largest, fs::file_size(data + "/assets/data/tmp/big", error) * !error);
            std::this_thread::sleep_for(5ms);
        }
    });
    // With its size: the record does not fit above the reserve.
    manager->setAssets({record("big", big)});
    EXPECT_TRUE(eventually([&] { return logs.contains("There's no space available to proceed with download!"); }, 5s));
    // Without: the body is cut where the reserve begins.
    manager->setAssets({record("big", big, false)});
    EXPECT_TRUE(eventually([&] { return logs.count("failed to download 'big'") >= 2; }, 10s)) << logs.dump();
    // Without a reserve the disk itself runs full.
    manager.reset();
    storage = std::make_shared<Storage>(Storage{data, 0});
    manager = makeLocal();
    // Brings back the stored record without a size; the new manager knows no assets before that.
    manager->reload();
    EXPECT_TRUE(eventually([&] { return logs.count("failed to download 'big'") >= 4; }, 10s)) << logs.dump();
    polling = false;
    poller.join();
    EXPECT_LE(largest, std::uintmax_t{1} << 20);
    EXPECT_FALSE(fs::exists(data + "/assets/data/big"));
    EXPECT_FALSE(fs::exists(data + "/assets/data/tmp/big"));
}

// A stop never waits out a slow body, and leaves nothing at the final name.
TEST_F(AssetManagerTest, StopsDuringSlowDownloadsAndWaits) {
    vela::test::TestDirectory peerDir;
    const auto trickle = vela::test::startFaultyHttpServer(peerDir, "trickle");
    const std::string bytes = randomBytes(100, 5);
    serve("slow", bytes);
    // The portal sends the worker on to a server that hands out the body very slowly, so the
    // download is still running when the manager is stopped.
    mode("slow", "redirect:http://127.0.0.1:" + std::to_string(trickle->port()) + "/");
    auto manager = makeLocal();
    manager->setAssets({record("slow", bytes, false)});
    ASSERT_TRUE(eventually([&] { return downloadsOf("slow") > 0; }, 5s));
    // Leaves time to follow the redirect, so that the stop falls into the body and not into the
    // request.
    std::this_thread::sleep_for(1s);
    const auto start = std::chrono::steady_clock::now();
    // The destructor waits for the worker, so its duration is the time a stop takes.
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(hasData("slow"));

    // The disk-full sleep ends at once too.
    timing.noSpaceWait = 60s;
    storage = std::make_shared<Storage>(
        Storage{device->getDataDir(), fs::space(root.path()).available + (std::uint64_t{1} << 30)});
    manager = makeLocal();
    // Loads the "slow" record stored by the first manager, as the worker needs something to fetch
    // before it checks the space.
    manager->reload();
    ASSERT_TRUE(eventually([&] { return logs.contains("There's no space available"); }, 5s));
    const auto sleeping = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - sleeping, 2s);
}

TEST_F(AssetManagerTest, StartEmptiesTheTemporaryFolder) {
    // A file in a subfolder, so emptying has to work on whole trees.
    writeFile(root.file("/mnt/data/assets/data/tmp/left/over"), "x");
    auto manager = makeLocal();
    // The folder is removed and made again: in between it is not there.
    EXPECT_TRUE(eventually(
        [&] {
            // The error_code form turns the moment without a folder into another try; the plain
            // one would throw out of the test.
            std::error_code missing;
            return fs::is_empty(root.file("/mnt/data/assets/data/tmp"), missing) && !missing;
        },
        5s));
}

TEST_F(AssetManagerTest, ListThatCannotBeStoredChangesNothing) {
    const std::string bytes = randomBytes(10, 1);
    serve("keep", bytes);
    auto manager = makeLocal();
    manager->setAssets({record("keep", bytes)});
    ASSERT_TRUE(eventually([&] { return complete({record("keep", bytes)}); }, 10s));
    const std::string listFile = root.file("/mnt/data/assets/conf/assets.json");
    fs::remove(listFile);
    // A directory in the list's place makes storing fail.
    fs::create_directory(listFile);
    EXPECT_THROW(manager->setAssets({}), vela::InputOutputException);
    EXPECT_TRUE(logs.contains("failed to store asset list: "));
    EXPECT_EQ(manager->getAssets().size(), 1u);
    // The list is stored before anything is purged. In the other order a failed store would leave
    // a list that names deleted files.
    EXPECT_TRUE(hasData("keep"));
    fs::remove(listFile);
    // The same call now succeeds, purges the file and writes a readable list with no entries.
    manager->setAssets({});
    EXPECT_FALSE(hasData("keep"));
    const Poco::JSON::Object::Ptr stored = vela::jsonParse(readFile(listFile));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getArray("assets")->size(), 0u);
}

TEST_F(AssetManagerTest, ReloadSurvivesBadFiles) {
    const std::string good = R"({"id":"g","md5":"","size":0})";
    // A `loaded` of 9 marks a file that is refused as a whole, which leaves no assets. Otherwise
    // it is the number expected: an unknown version is logged but still read, and a bad entry is
    // skipped by itself while the good one after it is loaded. Ids become file names, so "../x" is
    // refused.
    struct Case {
        std::string content;
        std::size_t loaded;
        const char* line;
    } cases[] = {
        {"", 9, "could not load assets config from persistency"},
        {"not json", 9, "could not load assets config from persistency"},
        {std::string(10 << 20, '['), 9, "could not load assets config from persistency"},
        {R"({"assets":[]})", 9, "could not load assets config from persistency"},
        {R"({"persistencyVersion":1,"assets":{}})", 9, "could not load assets config from persistency"},
        {R"({"persistencyVersion":"x","assets":[]})", 9, "could not load assets config from persistency"},
        {R"({"persistencyVersion":2,"assets":[)" + good + "]}", 1, "unknown persistency version: 2"},
        {R"({"persistencyVersion":1,"assets":[7,null,[1],)" + good + "]}", 1, "jsonObj is 7"},
        {R"({"persistencyVersion":1,"assets":[{"id":"../x","md5":""},)" + good + "]}", 1,
         "failed to load asset from JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        writeFile(root.file("/mnt/data/assets/conf/assets.json"), c.content);
        // A new manager for each case, so the count shows what this file gave and nothing from
        // earlier ones.
        auto manager = makeLocal();
        logs.clear();
        manager->reload();
        EXPECT_TRUE(logs.contains(c.line)) << logs.dump();
        EXPECT_EQ(manager->getAssets().size(), c.loaded == 9 ? 0 : c.loaded);
    }
}

TEST_F(AssetManagerTest, FallbackTracksKeepTheirPlaylist) {
    const std::string c5 = randomBytes(3000, 21), e5 = randomBytes(4000, 22);
    serve("fb-c5", c5, "fallback-track");
    serve("fb-e5", e5, "fallback-track");
    const std::string playlist = root.file("/mnt/data/music/playlist.m3u");
    // A hand-written playlist stays while nothing was ever stored.
    writeFile(playlist, "mine.mp3\n");
    auto manager = makeFallback();
    manager->reload();
    EXPECT_EQ(readFile(playlist), "mine.mp3\n");

    manager->setAssets({record("fb-c5", c5), record("fb-e5", e5)});
    // The playlist is written within setAssets(), before the tracks need to have arrived.
    EXPECT_EQ(readFile(playlist), "fb-c5\nfb-e5\n");
    ASSERT_TRUE(eventually(
        [&] {
            return readFile(root.file("/mnt/data/music/fb-c5")) == c5 &&
                   readFile(root.file("/mnt/data/music/fb-e5")) == e5;
        },
        20s))
        << logs.dump();
    // The tracks lie beside the playlist in the music folder, while their digests are kept in a
    // folder of their own.
    EXPECT_EQ(root.readFile("/mnt/data/fallback_tracks/conf/fb-c5.md5"), md5Of(c5));

    // The playlist is mended by an unchanged list and at start-up.
    writeFile(playlist, "other\n");
    // The same two tracks in the other order count as unchanged: the playlist is written again
    // with fb-c5 first.
    manager->setAssets({record("fb-e5", e5), record("fb-c5", c5)});
    EXPECT_EQ(readFile(playlist), "fb-c5\nfb-e5\n");
    fs::remove(playlist);
    manager.reset();
    manager = makeFallback();
    manager->reload();
    EXPECT_EQ(readFile(playlist), "fb-c5\nfb-e5\n");

    // "playlist.m3u" can be no track of this manager.
    EXPECT_THROW(manager->parseAsset(vela::jsonParse(R"({"id":"playlist.m3u","md5":""})")),
                 Poco::InvalidArgumentException);

    // Once a list has been stored, an empty one removes the playlist too, unlike the start without
    // any list above.
    manager->setAssets({});
    EXPECT_FALSE(fs::exists(playlist));
    EXPECT_FALSE(fs::exists(root.file("/mnt/data/music/fb-c5")));
    EXPECT_FALSE(fs::exists(root.file("/mnt/data/music/fb-e5")));
}

TEST_F(AssetManagerTest, FallbackPlaylistThatCannotBeWrittenIsAnError) {
    // Made before the directory below, as create_directory() makes no parents and the music folder
    // has to exist by then.
    auto manager = makeFallback();
    const std::string playlist = root.file("/mnt/data/music/playlist.m3u");
    fs::create_directory(playlist);
    EXPECT_THROW(manager->setAssets({record("t", "t")}), vela::InputOutputException);
    EXPECT_TRUE(logs.contains("failed to write fallback playlist: "));
}

} // namespace
