// ctest-labels: threads
#include "handlers/ApiHandlers.h"

#include "content/AssetBundleManager.h"
#include "content/FallbackTrackManager.h"
#include "content/LocalAssetManager.h"
#include "platform/Device.h"

#include "DeviceRoot.h"
#include "JsonUtil.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
namespace fs = std::filesystem;

namespace {

// Drives the content handlers (assets, fallback tracks, asset bundles) in process with JSON
// requests and compares the JSON they answer. A helper builds the request text, the handler runs
// on managers that live in a temporary device root, and the test then looks at the answer, the
// managers' lists and the files on disk. A refused request has to leave both list and files as
// they were, so most tests end by reading the state again. Some tests put a directory where a list
// file belongs to make saving fail.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

/// The content handlers over managers of a fresh device root (no portal:
/// nothing is downloaded).
class AssetApiHandlersTest : public ::testing::Test {
protected:
    // The body runs after the member initializers, so the managers are built before this folder is
    // made. The bundle list, asset_bundles.json, is saved in it later.
    AssetApiHandlersTest() { fs::create_directories(root.file("/mnt/data/conf")); }

    // An empty `dataJson` leaves the "data" member out altogether, which is a different case from
    // "data":null. Other text is pasted in unescaped and has to be valid JSON by itself.
    static ApiRequest request(const std::string& operation, const std::string& dataJson) {
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"req-7","operation":")" + operation + '"';
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        // The closing brace is added here, after the optional data member; without it the text
        // would not parse.
        return std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}"));
    }
    // A null answer becomes a fixed text, so a comparison fails with a readable message instead of
    // dereferencing null.
    static std::string response(const ApiAnswer& answer) {
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    // Takes the handler as a plain function pointer, so tables of cases can mix operations. The
    // answer comes back as text; a test that needs the answer's data calls the handler itself.
    std::string call(ApiAnswer (*handler)(const Services&, const ApiRequest&), const std::string& operation,
                     const std::string& dataJson) {
        return response(handler(services, request(operation, dataJson)));
    }
    // Turns a comma-separated id list into a request body: ("assets", "a1,a2") gives
    // {"assets":[{"id":"a1","md5":...},{"id":"a2","md5":...}]}. An empty `ids` still gives one
    // entry, with an empty id.
    static std::string assetList(const std::string& member, const std::string& ids) {
        std::string list;
        std::size_t start = 0;
        while (start <= ids.size()) {
            // For the last id `find` returns npos, which `min` cuts to the text's length. With
            // "a1,a2" the ends are 2 and 5, the next start is 6, and the loop stops because 6 is
            // past the size of 5.
            const std::size_t end = std::min(ids.find(',', start), ids.size());
            list += (list.empty() ? "" : ",") + std::string(R"({"id":")") + ids.substr(start, end - start) +
                    R"(","md5":")" + kMd5 + R"("})";
            start = end + 1;
        }
        return "{\"" + member + "\":[" + list + "]}";
    }
    // Keeps the manager's own order, so comparing with a literal vector checks the order of the
    // list as well as its content.
    std::vector<std::string> ids(const AbstractAssetManager& manager) const {
        std::vector<std::string> result;
        for (const Asset& asset : manager.getAssets()) {
            result.push_back(asset.id);
        }
        return result;
    }

    // The order of these members matters: each is built from the ones above it, and they are
    // destroyed in reverse, so the managers go before the device and the storage they were given.
    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(Storage{device->getDataDir(), 0});
    // Before the managers: their workers log from the start.
    vela::test::LogCapture logs;
    std::unique_ptr<LocalAssetManager> assets = std::make_unique<LocalAssetManager>(*device, storage);
    std::unique_ptr<FallbackTrackManager> tracks = std::make_unique<FallbackTrackManager>(*device, storage);
    // Built on the asset manager itself, so it has to stay below `assets` in this list.
    std::unique_ptr<AssetBundleManager> bundles =
        std::make_unique<AssetBundleManager>(root.file("/mnt/data/conf"), *assets);
    // Holds the addresses of the owning pointers, not of the objects. The slots are positional:
    // the nulls keep the places of services these tests do not set up.
    const Services services{{&device, nullptr, nullptr, nullptr, nullptr, &assets, &bundles, &tracks}};
};

// Stores one good list first, then sends a series of bad ones. The good list doubles as the
// witness that a refusal replaces nothing.
TEST_F(AssetApiHandlersTest, SetAssetsTakesWholeListsOnly) {
    EXPECT_EQ(call(handleSetAssets, "SET_ASSETS", assetList("assets", "a1,a2")), R"({"result":"OK"})");
    EXPECT_EQ(ids(*assets), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(call(handleSetFallbackTracks, "SET_FALLBACK_TRACKS", assetList("tracks", "fb-c5,fb-e5")),
              R"({"result":"OK"})");
    // Read straight after the call, so the playlist has to be on disk by the time the handler
    // answers: one id per line, in the order sent.
    EXPECT_EQ(root.readFile("/mnt/data/music/playlist.m3u"), "fb-c5\nfb-e5\n");

    // The expected text is the start of the answer, so the exception rows leave open what follows
    // "code=". The index is the position in the array: for [{"id":"a",...},7] it is 1. Where
    // "assets" is no array at all it is 0. The size 4294967296 is 2^32, one more than 32 unsigned
    // bits can hold.
    struct Case {
        std::string data;
        std::string assetsAnswer;
    } cases[] = {
        {"", R"({"message":"exception handling request: index=0 code=)"},
        {"[1]", R"({"message":"exception handling request: index=0 code=)"},
        {"{}", R"({"code":"INVALID_VALUE","message":"missing field: 'assets'","result":"ERROR"})"},
        {R"({"assets":{}})", R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":null})", R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":"a","md5":""},7]})", R"({"message":"exception handling request: index=1 code=)"},
        {R"({"assets":[{"md5":""}]})", R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":1,"md5":""}]})", R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":"a","md5":1}]})", R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":"a","md5":"","size":-1}]})", R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":"a","md5":"","size":"abc"}]})",
         R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":"a","md5":"","size":4294967296}]})",
         R"({"message":"exception handling request: index=0 code=)"},
        {R"({"assets":[{"id":"a","md5":"","volume":"x"}]})",
         R"({"message":"exception handling request: index=0 code=)"},
    };
    for (const Case& c : cases) {
        // `rfind` with position 0 can match only at the start, which makes this a "starts with"
        // test. The handler is called a second time for the failure text, but only when the check
        // has failed.
        EXPECT_EQ(call(handleSetAssets, "SET_ASSETS", c.data).rfind(c.assetsAnswer, 0), 0u)
            << c.data << " -> " << call(handleSetAssets, "SET_ASSETS", c.data);
    }
    // Several bad lists held a valid "a" or would have emptied the list; the ids of the first call
    // still stand.
    EXPECT_EQ(ids(*assets), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(call(handleSetFallbackTracks, "SET_FALLBACK_TRACKS", "{}"),
              R"({"code":"INVALID_VALUE","message":"missing field: 'tracks'","result":"ERROR"})");
    // The same kind of failure is worded differently here: the message names the operation, where
    // the asset handler says "request".
    EXPECT_EQ(call(handleSetFallbackTracks, "SET_FALLBACK_TRACKS", R"({"tracks":[3]})")
                  .rfind(R"({"message":"exception handling SET_FALLBACK_TRACKS: index=0 code=)", 0),
              0u);
}

// Ids that would leave or collide in the managers' folders change nothing.
TEST_F(AssetApiHandlersTest, RefusesIdsNamingOtherFiles) {
    // Taken once the fixture is complete, so files made during setup are not newer than it. The
    // walk at the end compares against it.
    const auto stamp = fs::file_time_type::clock::now();
    // The last id holds a backslash and an n in C++, which the JSON parser turns into a line
    // break. In a playlist with one id per line it would read as two entries.
    const std::string bad[] = {"../x", "a/b", ".", "..", "", "tmp", "x\\ny"};
    for (const std::string& id : bad) {
        // The valid "ok" comes first on purpose: index=1 shows that the second entry was the one
        // refused, and the empty list below shows that "ok" was dropped along with it.
        const std::string data = R"({"assets":[{"id":"ok","md5":""},{"id":")" + id + R"(","md5":""}]})";
        const std::string answer = call(handleSetAssets, "SET_ASSETS", data);
        EXPECT_NE(answer.find("index=1"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\"result\":\"ERROR\""), std::string::npos) << answer;
    }
    // This id is the name of the playlist file that sits in the tracks' own folder.
    const std::string playlist =
        call(handleSetFallbackTracks, "SET_FALLBACK_TRACKS", R"({"tracks":[{"id":"playlist.m3u","md5":""}]})");
    EXPECT_NE(playlist.find("index=0"), std::string::npos) << playlist;
    EXPECT_TRUE(assets->getAssets().empty());
    EXPECT_TRUE(tracks->getAssets().empty());
    // Walks the whole device root rather than the managers' folders, since an id such as "../x"
    // would put its file elsewhere.
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (entry.is_regular_file() && entry.last_write_time() > stamp) {
            ADD_FAILURE() << "written: " << entry.path();
        }
    }
}

// Checks that a list which cannot be saved is not kept in memory either, and that the same request
// works once the obstacle is gone.
TEST_F(AssetApiHandlersTest, ListThatCannotBeStoredAnswersError) {
    const std::string listFile = root.file("/mnt/data/assets/conf/assets.json");
    // A file cannot be renamed over a directory, so saving fails at its last step.
    // `create_directory` makes one level only: the conf folder above has to exist by now.
    fs::create_directory(listFile);
    const std::string answer = call(handleSetAssets, "SET_ASSETS", assetList("assets", "a1"));
    EXPECT_EQ(answer.rfind(R"({"message":"exception handling request: msg='cannot rename over)", 0), 0u) << answer;
    EXPECT_TRUE(assets->getAssets().empty());
    fs::remove(listFile);
    // The same list is accepted now, so the failed attempt left nothing behind that blocks a later
    // one.
    EXPECT_EQ(call(handleSetAssets, "SET_ASSETS", assetList("assets", "a1")), R"({"result":"OK"})");
}

// One story on one store: list while empty, set and delete through the table, list again, then
// fail to save. Later steps rely on b1, which the first rows store.
TEST_F(AssetApiHandlersTest, BundleOperations) {
    // The plain response holds just the result; the bundles are in the answer's data, which is why
    // the next check reads `getData`.
    EXPECT_EQ(response(handleListAssetBundles(services, request("LIST_ASSET_BUNDLES", ""))), R"({"result":"OK"})");
    const ApiAnswer empty = handleListAssetBundles(services, request("LIST_ASSET_BUNDLES", ""));
    EXPECT_EQ(vela::jsonToString(empty->getData(), 0), R"({"bundles":[]})");

    const std::string b1 = R"({"id":"b1","type":"ROTATION","version":3,"parameters":{"assets":["a1","a2"]}})";
    // The rows run in order and share the store. Setting b1 twice is OK both times. A missing or
    // non-numeric version gives "Invalid data", while a well-formed version with a lower-case
    // type, no parameters or unusable assets gives "Unsupported".
    struct Case {
        ApiAnswer (*handler)(const Services&, const ApiRequest&);
        const char* operation;
        std::string data;
        std::string answer;
    } cases[] = {
        {handleSetAssetBundle, "SET_ASSET_BUNDLE", b1, R"({"result":"OK"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE", b1, R"({"result":"OK"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE", "",
         R"({"code":"INVALID_VALUE","message":"Invalid data","result":"ERROR"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE", R"({"id":"b1","type":"ROTATION","parameters":{"assets":[]}})",
         R"({"code":"INVALID_VALUE","message":"Invalid data","result":"ERROR"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE", R"({"id":"b1","type":"ROTATION","version":"x"})",
         R"({"code":"INVALID_VALUE","message":"Invalid data","result":"ERROR"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE", R"({"id":"b2","type":"ROTATION","version":1})",
         R"({"code":"UNSUPPORTED","message":"Unsupported","result":"ERROR"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE",
         R"({"id":"b2","type":"rotation","version":1,"parameters":{"assets":[]}})",
         R"({"code":"UNSUPPORTED","message":"Unsupported","result":"ERROR"})"},
        {handleSetAssetBundle, "SET_ASSET_BUNDLE",
         R"({"id":"b2","type":"ROTATION","version":1,"parameters":{"assets":[1, null]}})",
         R"({"code":"UNSUPPORTED","message":"Unsupported","result":"ERROR"})"},
        {handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", "{}",
         R"({"code":"INVALID_VALUE","message":"field 'id' is missing","result":"ERROR"})"},
        {handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", R"({"id":"nope"})",
         R"({"message":"delete failed in bundle manager","result":"ERROR"})"},
        {handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", R"({"id":null})",
         R"({"code":"INVALID_VALUE","message":"Invalid access: Can not convert empty value.","result":"ERROR"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.handler, c.operation, c.data), c.answer) << c.operation << " " << c.data;
    }
    // The wording after the code is left open for these two, so they are kept out of the table,
    // which compares whole answers.
    const std::string missingData = call(handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", "");
    EXPECT_EQ(missingData.rfind(R"({"code":"INVALID_VALUE","message":")", 0), 0u) << missingData;
    const std::string objectId = call(handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", R"({"id":{}})");
    EXPECT_EQ(objectId.rfind(R"({"code":"INVALID_VALUE","message":")", 0), 0u) << objectId;

    // b1 appears once although it was set twice, and none of the refused b2 bundles got in. The
    // parameters are not part of the listing.
    const ApiAnswer listed = handleListAssetBundles(services, request("LIST_ASSET_BUNDLES", ""));
    EXPECT_EQ(vela::jsonToString(listed->getData(), 0), R"({"bundles":[{"id":"b1","type":"ROTATION","version":3}]})");

    // A file that cannot be written: ERROR, and the list stays.
    const std::string path = root.file("/mnt/data/conf/asset_bundles.json");
    // The saved file has to go first, because a directory cannot be created over it.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(call(handleSetAssetBundle, "SET_ASSET_BUNDLE",
                   R"({"id":"b9","type":"ROTATION","version":1,"parameters":{"assets":[]}})"),
              R"({"message":"failed to save asset bundles","result":"ERROR"})");
    EXPECT_EQ(call(handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", R"({"id":"b1"})"),
              R"({"message":"failed to save asset bundles","result":"ERROR"})");
    // Neither change survived the failed save: b9 was not added and b1 was not taken out.
    EXPECT_EQ(vela::jsonToString(handleListAssetBundles(services, request("LIST_ASSET_BUNDLES", ""))->getData(), 0),
              R"({"bundles":[{"id":"b1","type":"ROTATION","version":3}]})");
    fs::remove(path);
    // "*" is not looked up like an ordinary id: it answers OK with b1 stored and again right
    // after, whereas the unknown id "nope" was an error.
    EXPECT_EQ(call(handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", R"({"id":"*"})"), R"({"result":"OK"})");
    EXPECT_EQ(call(handleDeleteAssetBundle, "DELETE_ASSET_BUNDLE", R"({"id":"*"})"), R"({"result":"OK"})");
}

// With no managers at all the two handlers differ: setting assets turns the failure into an ERROR
// answer, while listing bundles lets the exception reach its caller.
TEST_F(AssetApiHandlersTest, MissingStoresAnswerError) {
    const Services bare;
    const std::string answer = response(handleSetAssets(bare, request("SET_ASSETS", assetList("assets", "a"))));
    EXPECT_EQ(answer, R"({"message":"exception handling request: msg='asset store does not exist'","result":"ERROR"})");
    EXPECT_THROW(handleListAssetBundles(bare, request("LIST_ASSET_BUNDLES", "")), std::exception);
}

// A list of 20,000 assets within one frame is taken in bounded time: a pass
// over the list for each asset takes many minutes, a sanitized build on a
// busy machine some seconds.
TEST_F(AssetApiHandlersTest, LargeListIsTaken) {
    // Hides the fixture's `ids` function inside this test, so the check at the end goes by the
    // size of the manager's list.
    std::string ids;
    for (int i = 0; i < 20000; ++i) {
        ids += (i ? "," : "") + std::string("asset-") + std::to_string(i);
    }
    const std::string data = assetList("assets", ids);
    // Guards the test's own input: the limit is 2 MiB, or 2097152 bytes. An entry such as
    // asset-19999 takes 61 characters and a comma, so 20000 of them come to about 1.24 million.
    ASSERT_LT(data.size(), 2u << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(handleSetAssets, "SET_ASSETS", data), R"({"result":"OK"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(assets->getAssets().size(), 20000u);
}

} // namespace
