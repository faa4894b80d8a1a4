// ctest-labels: threads
// ctest-timeout: 120
// ctest-batch
// The tarnbox commands through a player on a fresh device root.
#include "handlers/ApiHandlers.h"

#include "platform/Device.h"
#include "player/PlayerControl.h"

#include "DeviceRoot.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "ScheduledExecutor.h"
#include "PeerProcess.h"
#include "audio/NullFrameSink.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

namespace {

// Calls the set, get, list and delete handlers for tarnbox instances and for the failover instance
// directly, without a server in between. The fixture prepares the conf folder and settings, then
// creates the player control before the test body runs and destroys it before the device.
// request() turns JSON text into an ApiRequest; response() and data() turn the two parts of the
// answer back into text for comparison. The checks on stored files and on the list show whether a
// refused command left both the file and the instances in memory as they were.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
// The URL names port 9 of the loopback address, where these tests start no server, so no list is
// expected to load and totalSize stays 0.
const char* const kInstance =
    R"({"id":"t1","version":1,"parameters":{"url":"http://127.0.0.1:9/box/list.m3u","refreshInterval":1}})";

class TarnboxApiHandlersTest : public ::testing::Test {
protected:
    TarnboxApiHandlersTest() {
        // The folder and the settings package are written before the player control is created,
        // and the device it is linked to was built with the members.
        fs::create_directories(root.file("/mnt/data/conf"));
        root.writeUciPackage("application", "config settings 'main_config'\n");
        createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
    }
    // The body of the destructor runs before the members go, so the player control ends while its
    // device, the root and the log capture still exist.
    ~TarnboxApiHandlersTest() override { destroyPlayerControl(); }

    // With empty dataJson the request has no data member at all, which suits the list command but
    // is an error for the commands that need an id.
    static ApiRequest request(const std::string& operation, const std::string& dataJson) {
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"req-7","operation":")" + operation + '"';
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        return std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}"));
    }
    static std::string response(const ApiAnswer& answer) {
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    // Data is kept apart from the response text: a successful get answers {"result":"OK"} there
    // and carries the instance here. A missing answer and an answer without data give the same
    // placeholder.
    static std::string data(const ApiAnswer& answer) {
        return answer && answer->getData() ? vela::jsonToString(answer->getData(), 0) : "<no data>";
    }
    std::string stored(const std::string& name) const {
        return vela::test::readTextFile(root.file("/mnt/data/conf/" + name));
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    // Gets the addresses of the device and executor members, not copies of the pointers; declared
    // last, it is destroyed before them.
    const Services services{{&device, nullptr, &executor}};
};

TEST_F(TarnboxApiHandlersTest, SetListGetAndDeleteAnInstance) {
    const ApiAnswer empty = handleListTarnbox(services, request("LIST_TARNBOX", ""));
    EXPECT_EQ(R"({"result":"OK"})", response(empty));
    EXPECT_EQ(R"({"instances":[]})", data(empty));
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              response(handleSetTarnbox(services, request("SET_TARNBOX", kInstance))));
    EXPECT_EQ(R"({"message":"no changes detected","result":"OK"})",
              response(handleSetTarnbox(services, request("SET_TARNBOX", kInstance))));
    EXPECT_EQ(R"({"instances":[{"id":"t1","version":1}]})",
              data(handleListTarnbox(services, request("LIST_TARNBOX", ""))));

    const ApiAnswer got = handleGetTarnbox(services, request("GET_TARNBOX", R"({"id":"t1"})"));
    EXPECT_EQ(R"({"result":"OK"})", response(got));
    ASSERT_TRUE(got->getData());
    EXPECT_EQ(got->getData()->getValue<std::string>("id"), "t1");
    EXPECT_EQ(got->getData()->getObject("status")->getValue<Poco::UInt64>("totalSize"), 0u);

    EXPECT_EQ(R"({"code":"NOT_FOUND","message":"instance was not found","result":"ERROR"})",
              response(handleGetTarnbox(services, request("GET_TARNBOX", R"({"id":"nope"})"))));
    EXPECT_TRUE(log.contains("tarnbox instance 'nope' was not found"));
    // Deleting an id that was not set is no error, unlike a get of one.
    EXPECT_EQ(R"({"result":"OK"})",
              response(handleDeleteTarnbox(services, request("DELETE_TARNBOX", R"({"id":"x"})"))));
    // "*" is not the id of an instance, yet it removes t1: the list is empty afterwards.
    EXPECT_EQ(R"({"result":"OK"})",
              response(handleDeleteTarnbox(services, request("DELETE_TARNBOX", R"({"id":"*"})"))));
    EXPECT_EQ(R"({"instances":[]})", data(handleListTarnbox(services, request("LIST_TARNBOX", ""))));
}

TEST_F(TarnboxApiHandlersTest, ARequestWithoutAUsableIdIsAnError) {
    for (const char* bad : {"", R"({})", R"({"id":null})"}) {
        SCOPED_TRACE(bad);
        // The braces run the three handlers in order before the loop body starts, so all three
        // answers exist when the first is checked.
        for (const ApiAnswer& answer : {handleGetTarnbox(services, request("GET_TARNBOX", bad)),
                                        handleGetTarnboxFailover(services, request("GET_TARNBOX_FAILOVER", bad)),
                                        handleDeleteTarnbox(services, request("DELETE_TARNBOX", bad))}) {
            EXPECT_EQ(answer->getResult().tag, "ERROR");
            // Looks for the operation's own name in the text, for example "GET_TARNBOX_FAILOVER
            // exception: what='"; the part after the quote is left open.
            EXPECT_NE(answer->getMessage().find(answer->getOperation() + " exception: what='"), std::string::npos)
                << answer->getMessage();
        }
    }
    // Any other value is its text: a number its digits, an object its JSON.
    EXPECT_EQ(R"({"code":"NOT_FOUND","message":"instance was not found","result":"ERROR"})",
              response(handleGetTarnbox(services, request("GET_TARNBOX", R"({"id":{"a":1}})"))));
    EXPECT_EQ(R"({"code":"NOT_FOUND","message":"instance was not found","result":"ERROR"})",
              response(handleGetTarnbox(services, request("GET_TARNBOX", R"({"id":42})"))));
    EXPECT_TRUE(log.contains("tarnbox instance '42' was not found"));
}

TEST_F(TarnboxApiHandlersTest, AnInvalidOrUnstorableSetIsAnErrorThatChangesNothing) {
    ASSERT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              response(handleSetTarnbox(services, request("SET_TARNBOX", kInstance))));
    const std::string before = stored("tarnbox.json");
    // Version 2 differs from the stored 1, so the request is not dismissed as unchanged and the
    // scheme ftps is looked at.
    const ApiAnswer invalid = handleSetTarnbox(
        services,
        request("SET_TARNBOX", R"({"id":"t1","version":2,"parameters":{"url":"ftps://h/l","refreshInterval":1}})"));
    EXPECT_EQ(invalid->getResult().tag, "ERROR");
    EXPECT_EQ(invalid->getMessage(), "SET_TARNBOX exception: what='unsupported scheme'");
    EXPECT_EQ(stored("tarnbox.json"), before);

    fs::remove(root.file("/mnt/data/conf/tarnbox.json"));
    // A folder in place of the file makes the next write fail, for the set as well as for the
    // delete.
    fs::create_directory(root.file("/mnt/data/conf/tarnbox.json"));
    const std::string second =
        R"({"id":"t2","version":1,"parameters":{"url":"http://127.0.0.1:9/l.m3u","refreshInterval":1}})";
    EXPECT_EQ(handleSetTarnbox(services, request("SET_TARNBOX", second))->getResult().tag, "ERROR");
    EXPECT_EQ(handleDeleteTarnbox(services, request("DELETE_TARNBOX", R"({"id":"t1"})"))->getResult().tag, "ERROR");
    // The path holds a folder now, so this list comes from memory: t2 was not kept and t1 was not
    // removed.
    EXPECT_EQ(R"({"instances":[{"id":"t1","version":1}]})",
              data(handleListTarnbox(services, request("LIST_TARNBOX", ""))));
}

// Members of other JSON types are taken when they convert, as in the other
// commands; what does not convert is refused and stores nothing.
TEST_F(TarnboxApiHandlersTest, SetTakesMembersThatConvert) {
    const struct {
        const char* parameters;
        const char* answer;
        const char* stored; // the stored parameters after the url, when taken
    } cases[] = {
        {R"("refreshInterval":"60")", R"({"message":"instance set/replaced","result":"OK"})",
         R"("refreshInterval":60,"shuffle":false)"},
        {R"("refreshInterval":60,"shuffle":"true")", R"({"message":"instance set/replaced","result":"OK"})",
         R"("refreshInterval":60,"shuffle":true)"},
        {R"("refreshInterval":"2","shuffle":"false")", R"({"message":"instance set/replaced","result":"OK"})",
         R"("refreshInterval":2,"shuffle":false)"},
        {R"("refreshInterval":3,"shuffle":1)", R"({"message":"instance set/replaced","result":"OK"})",
         R"("refreshInterval":3,"shuffle":true)"},
        {R"("refreshInterval":"0")",
         R"({"message":"SET_TARNBOX exception: what='refresh interval must be >=1'","result":"ERROR"})", nullptr},
        {R"("refreshInterval":"sixty")", R"({"message":"SET_TARNBOX exception: what='Syntax error'","result":"ERROR"})",
         nullptr},
        {R"("refreshInterval":1,"shuffle":{})",
         R"({"message":"SET_TARNBOX exception: what='Bad cast exception'","result":"ERROR"})", nullptr},
        {R"("refreshInterval":1,"shuffle":"no")",
         R"({"message":"SET_TARNBOX exception: what='Bad cast exception'","result":"ERROR"})", nullptr},
        {R"("refreshInterval":1,"shuffle":"off")",
         R"({"message":"SET_TARNBOX exception: what='Bad cast exception'","result":"ERROR"})", nullptr},
    };
    // Each case takes a new version, the refused ones too, so no set is answered with "no changes
    // detected". It is sent as a string, "1" for the first case, and read back as a number below.
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        // Before the first case nothing has been stored, so the file need not exist.
        const std::string before = fs::exists(root.file("/mnt/data/conf/tarnbox.json")) ? stored("tarnbox.json") : "";
        const std::string set = R"({"id":"t1","version":")" + std::to_string(++version) +
                                R"(","parameters":{"url":"http://127.0.0.1:9/l.m3u",)" + c.parameters + "}}";
        EXPECT_EQ(c.answer, response(handleSetTarnbox(services, request("SET_TARNBOX", set))));
        // No stored text marks a refused case: the file must still hold what the last accepted
        // case wrote, which is version 4.
        if (!c.stored) {
            EXPECT_EQ(stored("tarnbox.json"), before);
            continue;
        }
        const ApiAnswer got = handleGetTarnbox(services, request("GET_TARNBOX", R"({"id":"t1"})"));
        ASSERT_TRUE(got->getData());
        // Keys are expected in alphabetical order, so url follows the case's own text. The first
        // case gives refreshInterval 60, shuffle false and then the url: the string "60" has
        // become a number and the absent shuffle false.
        EXPECT_EQ(vela::jsonToString(got->getData()->getObject("parameters"), 0),
                  std::string(R"({)") + c.stored + R"(,"url":"http://127.0.0.1:9/l.m3u"})");
        EXPECT_EQ(got->getData()->getValue<Poco::UInt64>("version"), static_cast<Poco::UInt64>(version));
    }
}

// The URL is stored and requested at every refresh: a control character in
// it, or in the credentials an FTP login sends, is refused before anything is
// stored; encoded text and blanks are no control characters.
TEST_F(TarnboxApiHandlersTest, AUrlWithAControlCharacterIsRefusedAndNotStored) {
    ASSERT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              response(handleSetTarnbox(services, request("SET_TARNBOX", kInstance))));
    const std::string before = stored("tarnbox.json");
    // `parameters` as written in the JSON text, without refreshInterval.
    const struct {
        const char* name;
        std::string parameters;
    } refused[] = {
        {"CR LF in the query", R"("url":"http://127.0.0.1:9/l.m3u?a=1\r\nX-Injected: t4\r\nX-Pad: x")"},
        {"CR LF and a version in the query", R"("url":"http://127.0.0.1:9/l.m3u?a=1 HTTP/1.0\r\nX-Injected: t4")"},
        {"CR LF in the path", R"("url":"http://127.0.0.1:9/l\r\nX-Injected: t4")"},
        {"CR LF in the user info", R"("url":"http://u\r\nX-Injected: t4@127.0.0.1:9/l.m3u")"},
        {"CR LF in the host", R"("url":"http://127.0.0.1\r\nX-Injected:9/l.m3u")"},
        {"a tab", R"("url":"http://127.0.0.1:9/l.m3u?a\tb")"},
        {"a NUL", R"("url":"ftp://127.0.0.1:9/l\u0000.m3u")"},
        {"an encoded CR LF in an FTP path", R"("url":"ftp://127.0.0.1:9/l%0D%0ADELE%20x.m3u")"},
        {"CR LF in an FTP user name", R"("url":"ftp://127.0.0.1:9/l.m3u","username":"u\r\nDELE x")"},
        {"CR LF in an FTP password", R"("url":"ftp://127.0.0.1:9/l.m3u","username":"u","password":"p\r\nDELE x")"},
        {"CR LF in an HTTP password", R"("url":"http://127.0.0.1:9/l.m3u","username":"u","password":"p\r\nX: y")"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string instance =
            R"({"id":"t2","version":1,"parameters":{)" + c.parameters + R"(,"refreshInterval":1}})";
        const ApiAnswer set = handleSetTarnbox(services, request("SET_TARNBOX", instance));
        EXPECT_EQ(set->getResult().tag, "ERROR");
        // Asks for the reason and not just for an error, since a URL this malformed could also be
        // refused for another one.
        EXPECT_NE(set->getMessage().find("control character"), std::string::npos) << set->getMessage();
        const ApiAnswer failover = handleSetTarnboxFailover(services, request("SET_TARNBOX_FAILOVER", instance));
        EXPECT_EQ(failover->getResult().tag, "ERROR");
        // The two commands write files of their own, so both are checked: tarnbox.json stays as t1
        // left it and the failover file does not appear.
        EXPECT_EQ(stored("tarnbox.json"), before);
        EXPECT_FALSE(fs::exists(root.file("/mnt/data/conf/tarnbox_failover.json")));
    }
    EXPECT_EQ(R"({"instances":[{"id":"t1","version":1}]})",
              data(handleListTarnbox(services, request("LIST_TARNBOX", ""))));

    // t1 is stored at version 1; the increment comes first, so the three URLs go in as versions 2,
    // 3 and 4.
    int version = 1;
    // Percent-encoded CR LF passes in an HTTP query, though the same encoding is refused in an FTP
    // path above.
    for (const char* url : {"http://127.0.0.1:9/l.m3u?a=%0D%0AX-Injected:%20t4", "http://127.0.0.1:9/my box/l.m3u",
                            "http://127.0.0.1:9/l.m3u?a=1 2"}) {
        SCOPED_TRACE(url);
        const std::string instance = R"({"id":"t1","version":)" + std::to_string(++version) +
                                     R"(,"parameters":{"url":")" + url + R"(","refreshInterval":1}})";
        EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
                  response(handleSetTarnbox(services, request("SET_TARNBOX", instance))));
    }
}

TEST_F(TarnboxApiHandlersTest, TheFailoverInstanceComesAndGoes) {
    const std::string failover =
        R"({"id":"f1","version":3,"parameters":{"url":"http://127.0.0.1:9/l.m3u","refreshInterval":1}})";
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              response(handleSetTarnboxFailover(services, request("SET_TARNBOX_FAILOVER", failover))));
    EXPECT_TRUE(log.contains("Create Tarnbox as failover source ..."));
    EXPECT_EQ(R"({"message":"no changes detected","result":"OK"})",
              response(handleSetTarnboxFailover(services, request("SET_TARNBOX_FAILOVER", failover))));
    EXPECT_EQ(R"({"result":"OK"})",
              response(handleGetTarnboxFailover(services, request("GET_TARNBOX_FAILOVER", R"({"id":"f1"})"))));
    // An id other than that of the failover instance is not found, so a get compares the id even
    // though the delete below goes without one.
    EXPECT_EQ(R"({"code":"NOT_FOUND","message":"failover instance was not found","result":"ERROR"})",
              response(handleGetTarnboxFailover(services, request("GET_TARNBOX_FAILOVER", R"({"id":"t1"})"))));
    // Unlike DELETE_TARNBOX, this needs no id and takes a request without data; the failover file
    // is gone afterwards.
    EXPECT_EQ(R"({"result":"OK"})",
              response(handleDeleteTarnboxFailover(services, request("DELETE_TARNBOX_FAILOVER", ""))));
    EXPECT_FALSE(fs::exists(root.file("/mnt/data/conf/tarnbox_failover.json")));
}

} // namespace
