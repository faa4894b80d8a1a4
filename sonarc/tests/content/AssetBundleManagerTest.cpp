// ctest-labels: threads
// ctest-batch
#include "content/AssetBundleManager.h"
#include "content/LocalAssetManager.h"
#include "content/RotationBundle.h"

#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Exception.h"
#include "JsonUtil.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
namespace fs = std::filesystem;

namespace {

// `version` and `assets` are spliced in as raw JSON, so a case can pass a number beyond 32 bits,
// "[null]" or a bare 7. `id` and `type` are put in quotes without escaping.
std::string bundleJson(const std::string& id, const std::string& version, const std::string& assets,
                       const std::string& type = "ROTATION") {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","version":)" + version + R"(,"parameters":{"assets":)" +
           assets + "}}";
}

Asset asset(const std::string& id, bool enabled = true) {
    Asset a;
    a.id = id;
    a.enabled = enabled;
    return a;
}

/// A bundle manager on a fresh device root's conf folder, over an asset
/// manager holding a1..a3 (no portal: nothing is downloaded).
class AssetBundleManagerTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the managers already exist when the conf folder is made
    // and the assets are set. The folder has to be there before the first store().
    AssetBundleManagerTest() {
        fs::create_directories(conf);
        assets->setAssets({asset("a1"), asset("a2"), asset("a3")});
    }

    std::string file() const { return root.readFile("/mnt/data/conf/asset_bundles.json"); }
    // Takes `count` turns for real: the bundle's position moves on and later calls continue from
    // there.
    std::vector<std::string> turns(AssetBundle& bundle, int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(bundle.nextAsset());
        }
        return ids;
    }
    vela::ReturnCode store(const std::string& json) { return manager->store(vela::jsonParse(json)); }
    // Gives "id:version " for each bundle in the manager's own order, with a trailing space, so
    // one string comparison checks content, order and duplicates.
    std::string list() const {
        std::string text;
        for (const auto& bundle : manager->getBundles()) {
            text += bundle->id + ":" + std::to_string(bundle->version) + " ";
        }
        return text;
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(Storage{device->getDataDir(), 0});
    // Before the managers: the asset manager's worker logs from the start.
    vela::test::LogCapture logs;
    // The bundle manager is built on a reference to this object, so it is declared later and
    // destroyed earlier. Keep that order when adding members.
    std::unique_ptr<LocalAssetManager> assets = std::make_unique<LocalAssetManager>(*device, storage);
    const std::string conf = root.file("/mnt/data/conf");
    std::unique_ptr<AssetBundleManager> manager = std::make_unique<AssetBundleManager>(conf, *assets);
};

TEST_F(AssetBundleManagerTest, RotatesOverEnabledAssets) {
    ASSERT_EQ(store(bundleJson("b1", "3", R"(["a1","a2","a3"])")), vela::ReturnCode::OK);
    const auto bundle = manager->getBundle("b1");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(turns(*bundle, 4), (std::vector<std::string>{"a1", "a2", "a3", "a1"}));

    // The assets change under a stored bundle. Which of them can play is looked up at each turn,
    // not fixed when the bundle is stored.
    assets->setAssets({asset("a1"), asset("a2", false), asset("a3")});
    ASSERT_EQ(store(bundleJson("b1", "4", R"(["a1","a2","a3"])")), vela::ReturnCode::OK);
    EXPECT_EQ(turns(*manager->getBundle("b1"), 4), (std::vector<std::string>{"a1", "a3", "a1", "a3"}));
    // The replaced bundle stays valid for its holder.
    EXPECT_EQ(bundle->nextAsset(), "a3");

    // Nothing playable: "" and the turn is kept.
    ASSERT_EQ(store(bundleJson("b2", "1", R"(["a2","x","a3"])")), vela::ReturnCode::OK);
    const auto b2 = manager->getBundle("b2");
    // a2 is disabled and x is unknown to the asset manager, so both are passed over. After a3 the
    // turn is back at the first entry.
    EXPECT_EQ(b2->nextAsset(), "a3");
    assets->setAssets({asset("a1"), asset("a2", false)});
    EXPECT_EQ(b2->nextAsset(), "");
    assets->setAssets({asset("a1"), asset("a2"), asset("a3")});
    // The failed call left the turn at the first entry. Had it moved on by one, x would be skipped
    // and a3 returned here.
    EXPECT_EQ(b2->nextAsset(), "a2");
    ASSERT_EQ(store(bundleJson("empty", "1", "[]")), vela::ReturnCode::OK);
    EXPECT_EQ(manager->getBundle("empty")->nextAsset(), "");
}

TEST_F(AssetBundleManagerTest, ConcurrentTurnsAreFair) {
    ASSERT_EQ(store(bundleJson("b", "1", R"(["a1","a2","a3"])")), vela::ReturnCode::OK);
    const auto bundle = manager->getBundle("b");
    // One map for each thread, so the bundle is the only object both threads change.
    std::map<std::string, int> counts[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 10000; ++i) {
                ++counts[t][bundle->nextAsset()];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const char* id : {"a1", "a2", "a3"}) {
        // Read after both joins. 20000 turns over three assets make 6667, 6667 and 6666, and 20000
        // / 3 is 6666 in integers, so a tolerance of 1 fits just when no turn is lost or given out
        // twice.
        const int total = counts[0][id] + counts[1][id];
        EXPECT_NEAR(total, 20000 / 3, 1) << id;
    }
}

TEST_F(AssetBundleManagerTest, StoreFollowsItsRules) {
    ASSERT_EQ(store(bundleJson("b1", "3", R"(["a1","a2"])")), vela::ReturnCode::OK);
    EXPECT_TRUE(logs.contains("stored bundle (id=b1 type=ROTATION version=3)"));
    EXPECT_EQ(manager->getBundle("b1")->nextAsset(), "a1");

    // The same id, type and version: the stored object, its turn, no write.
    const auto stamp = fs::last_write_time(conf + "/asset_bundles.json");
    logs.clear();
    // The asset list differs here while the version does not. The version decides, so the new list
    // is ignored and the next turn is a2 from the old one.
    EXPECT_EQ(store(bundleJson("b1", "3", R"(["a3"])")), vela::ReturnCode::OK);
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
    EXPECT_EQ(fs::last_write_time(conf + "/asset_bundles.json"), stamp);
    EXPECT_EQ(manager->getBundle("b1")->nextAsset(), "a2");

    // A new version replaces it in place and restarts its turns.
    ASSERT_EQ(store(bundleJson("b0", "1", R"(["a3"])")), vela::ReturnCode::OK);
    EXPECT_EQ(store(bundleJson("b1", "4", R"(["a1","a2"])")), vela::ReturnCode::OK);
    EXPECT_TRUE(logs.contains("replacing bundle (id=b1 type=ROTATION version=3) with (type=ROTATION version=4)"));
    // b1 keeps its place ahead of b0, although its new version was stored later.
    EXPECT_EQ(list(), "b1:4 b0:1 ");
    EXPECT_EQ(manager->getBundle("b1")->nextAsset(), "a1");
    // Versions keep their low 32 bits.
    EXPECT_EQ(store(bundleJson("big", "4294967301", "[]")), vela::ReturnCode::OK);
    EXPECT_EQ(manager->getBundle("big")->version, 5u);

    // The cases run in sequence on one manager, so each expected list builds on the one before it.
    // The last two use an id that was never stored and leave the empty list as it is.
    struct Case {
        std::string json;
        vela::ReturnCode expected;
        const char* listAfter;
    } cases[] = {
        // Unreadable id, type or version: nothing changes.
        {R"({"id":"b1","type":"ROTATION","parameters":{"assets":[]}})", vela::ReturnCode::E_BADVAL, "b1:4 b0:1 big:5 "},
        {R"({"id":"b1","type":"ROTATION","version":"x","parameters":{"assets":[]}})", vela::ReturnCode::E_BADVAL,
         "b1:4 b0:1 big:5 "},
        {R"({"type":"ROTATION","version":1})", vela::ReturnCode::E_BADVAL, "b1:4 b0:1 big:5 "},
        // A bundle that cannot be built removes the stored one with its id.
        {bundleJson("b1", "9", "[]", "rotation"), vela::ReturnCode::E_UNSUPPORTED, "b0:1 big:5 "},
        {R"({"id":"b0","type":"ROTATION","version":2})", vela::ReturnCode::E_UNSUPPORTED, "big:5 "},
        {bundleJson("big", "9", "[1]"), vela::ReturnCode::E_UNSUPPORTED, ""},
        {bundleJson("n", "9", "[null]"), vela::ReturnCode::E_UNSUPPORTED, ""},
        {bundleJson("n", "9", "7"), vela::ReturnCode::E_UNSUPPORTED, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store(c.json), c.expected) << c.json;
        EXPECT_EQ(list(), c.listAfter) << c.json;
    }
    EXPECT_EQ(manager->store(nullptr), vela::ReturnCode::E_BADVAL);
    EXPECT_TRUE(logs.contains("error creating bundle: code="));
}

TEST_F(AssetBundleManagerTest, FileKeepsTheListAcrossRestarts) {
    logs.clear();
    // On a fresh root there is no file yet. Reload then just logs and leaves the list empty.
    manager->reload();
    EXPECT_TRUE(logs.contains("skipping reload. file not found/not a file"));
    ASSERT_EQ(store(bundleJson("b1", "3", R"(["a1","a2"])")), vela::ReturnCode::OK);
    ASSERT_EQ(store(bundleJson("b2", "1", R"(["a3"])")), vela::ReturnCode::OK);
    EXPECT_EQ(manager->getBundle("b1")->nextAsset(), "a1");
    const Poco::JSON::Object::Ptr stored = vela::jsonParse(file());
    ASSERT_TRUE(stored);
    // The keys come out in alphabetical order, whatever their order in the stored JSON, while the
    // bundles keep the order in which they were stored.
    EXPECT_EQ(vela::jsonToString(stored, 0),
              R"({"assetBundles":[{"id":"b1","parameters":{"assets":["a1","a2"]},"type":"ROTATION","version":3},)"
              R"({"id":"b2","parameters":{"assets":["a3"]},"type":"ROTATION","version":1}],"configVersion":1})");

    // A new manager on the same folder stands for a restart. It knows no bundles until reload() is
    // called.
    manager = std::make_unique<AssetBundleManager>(conf, *assets);
    manager->reload();
    EXPECT_EQ(list(), "b1:3 b2:1 ");
    // a1 was already taken before the restart, so getting it again shows that the turn is not part
    // of the file.
    EXPECT_EQ(manager->getBundle("b1")->nextAsset(), "a1");

    EXPECT_FALSE(manager->remove("nope"));
    EXPECT_TRUE(manager->remove("b1"));
    EXPECT_EQ(list(), "b2:1 ");
    manager->removeAll();
    EXPECT_EQ(list(), "");
    // Removing everything leaves a readable file with an empty list rather than no file.
    EXPECT_EQ(vela::jsonParse(file())->getArray("assetBundles")->size(), 0u);
}

TEST_F(AssetBundleManagerTest, ReloadSurvivesBadFiles) {
    const std::string b = bundleJson("b", "1", "[]");
    // An unexpected configVersion is logged but the bundles are still loaded. A bad entry ends the
    // reading: of b, b, 7, b the first two stay and the last is never reached. Equal ids in the
    // file are not merged. The ten megabytes of '[' check that deep nesting ends in an exception
    // and not in a crash.
    struct Case {
        std::string content;
        const char* line;
        const char* listAfter;
    } cases[] = {
        {"", "Exception reloading from persisency.", ""},
        {"not json", "Exception reloading from persisency.", ""},
        {std::string(10 << 20, '['), "Exception reloading from persisency.", ""},
        {R"({"configVersion":2,"assetBundles":[)" + b + "]}", "unexpected configVersion. expected=1, read=2", "b:1 "},
        {R"({"configVersion":1,"assetBundles":{}})", "Exception reloading from persisency.", ""},
        {R"({"configVersion":1,"assetBundles":[)" + b + "," + b + ",7," + b + "]}",
         "Exception reloading from persisency.", "b:1 b:1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        root.writeFile("/mnt/data/conf/asset_bundles.json", c.content);
        // Each case needs a new manager, or bundles from the case before would still be in the
        // list.
        manager = std::make_unique<AssetBundleManager>(conf, *assets);
        logs.clear();
        manager->reload();
        EXPECT_TRUE(logs.contains(c.line)) << logs.dump();
        EXPECT_EQ(list(), c.listAfter);
    }
}

TEST_F(AssetBundleManagerTest, ListThatCannotBeSavedStaysAsItWas) {
    ASSERT_EQ(store(bundleJson("b1", "3", R"(["a1"])")), vela::ReturnCode::OK);
    const std::string path = conf + "/asset_bundles.json";
    fs::remove(path);
    // A directory in the file's place makes each save fail.
    fs::create_directory(path);
    EXPECT_EQ(store(bundleJson("b2", "1", "[]")), vela::ReturnCode::E_IO);
    EXPECT_EQ(store(bundleJson("b1", "4", "[]")), vela::ReturnCode::E_IO);
    // This type cannot be built, which would normally remove b1 and return E_UNSUPPORTED. As the
    // removal cannot be saved either, the result is E_IO and b1 stays.
    EXPECT_EQ(store(bundleJson("b1", "5", "[]", "OTHER")), vela::ReturnCode::E_IO);
    // store() reports a failed save by its return code, remove() and removeAll() by an exception.
    EXPECT_THROW(manager->remove("b1"), vela::InputOutputException);
    EXPECT_THROW(manager->removeAll(), vela::InputOutputException);
    EXPECT_EQ(list(), "b1:3 ");
    EXPECT_TRUE(logs.contains("failed to save asset bundles: "));
    // With the path free again the same manager saves as before; the failures left nothing behind
    // that blocks it.
    fs::remove(path);
    EXPECT_EQ(store(bundleJson("b2", "1", "[]")), vela::ReturnCode::OK);
    EXPECT_EQ(list(), "b1:3 b2:1 ");
}

} // namespace
