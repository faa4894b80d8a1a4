// ctest-labels: threads
#include "handlers/ApiHandlers.h"

#include "platform/Device.h"
#include "schedule/TriggerEngine.h"

#include "DeviceRoot.h"
#include "JsonUtil.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
namespace fs = std::filesystem;

namespace {

// Drives handleSetTriggers with JSON request texts and checks both the answer and the triggers
// file a real TriggerEngine leaves on a device root. The free functions paste JSON fragments into
// a message, call() wraps it into a request and turns the answer back into text, and storedText()
// shows what reached the file. The version held for a scope decides whether a message is applied,
// so the calls within one test build on each other. The fixture is made anew for each test, which
// starts with no stored triggers.
const char* const kFile = "/mnt/data/conf/triggers.json";
// Hour and minute are strings, the form the engine stores; bare numbers 8 and 0 are expected to
// come back as "8" and "0".
const char* const kParameters = R"({"weekDay":"MON","hour":"8","minute":"0"})";

/// An action of any type that does nothing; "REFUSED" is not made.
class QuietAction : public Action {
public:
    explicit QuietAction(std::string type) : Action(std::move(type)) {}
    Poco::JSON::Object::Ptr toJson() const override {
        return vela::jsonParse(R"({"type":")" + type + R"(","parameters":{}})");
    }
    void execute() override {}
};

// The scope is quoted here, while parameters and restriction are pasted as raw JSON so that a test
// can pass a wrong type such as 7. Keep "type" first: the bad-input test replaces the six
// characters from offset 9, which are WEEKLY in {"type":"WEEKLY".
std::string weekly(const std::string& scope, const std::string& parameters = kParameters,
                   const std::string& restriction = "") {
    return R"({"type":"WEEKLY","scope":")" + scope + R"(","parameters":)" + parameters +
           R"(,"action":{"type":"SET_CHANNEL","parameters":{"channelId":"B"}})" +
           (restriction.empty() ? "" : R"(,"restriction":)" + restriction) + "}";
}

// Nothing is quoted here, so a string scope must bring its own quotes, as in "s"; this lets the
// tests send an object as scope or -1 as version.
std::string message(const std::string& scope, const std::string& version, const std::string& triggers) {
    return R"({"scope":)" + scope + R"(,"version":)" + version + R"(,"triggers":)" + triggers + "}";
}

std::string timeRange(const std::string& test, const std::string& start) {
    return R"({"type":"TIME_RANGE","parameters":{"test":")" + test + R"(","start":")" + start + R"("}})";
}

/// The handler over a device root and an engine of its own.
class SetTriggersHandlerTest : public ::testing::Test {
protected:
    SetTriggersHandlerTest() { fs::create_directories(root.file("/mnt/data/conf")); }

    // Empty dataJson leaves the data member out, while "null" sends it with a null value. The
    // closing brace is added when the text is parsed.
    std::string call(const std::string& dataJson) {
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"req-7","operation":"SET_TRIGGERS")";
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        const ApiRequest request = std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}"));
        const ApiAnswer answer = handleSetTriggers(services, request);
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    // The placeholder tells a missing file from an empty one.
    std::string storedText() const { return fs::exists(root.file(kFile)) ? root.readFile(kFile) : "<none>"; }
    static ActionMaker maker() {
        return [](const std::string& type, const std::map<std::string, std::string>&) {
            return type == "REFUSED" ? nullptr : std::make_shared<QuietAction>(type);
        };
    }

    // Declaration order matters: the root must be in use before createDevice() runs, the engine
    // needs the device's data folder, and destruction in reverse ends the engine while device, log
    // and root still exist.
    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::unique_ptr<TriggerEngine> engine = std::make_unique<TriggerEngine>(device->getDataDir(), maker());
    const Services services{[this] {
        Services::Holders holders;
        // Passes the address of the unique_ptr, not of the engine, so the handler notices when a
        // test resets the pointer.
        holders.triggerEngine = &engine;
        return holders;
    }()};
};

TEST_F(SetTriggersHandlerTest, StoresANewVersionOnly) {
    const std::string first = message(R"("s")", "7", "[" + weekly("s") + "]");
    EXPECT_EQ(call(first), R"({"result":"OK"})");
    const Poco::JSON::Object::Ptr stored = vela::jsonParse(storedText());
    ASSERT_FALSE(stored.isNull());
    EXPECT_EQ(stored->getObject("scopeVersions")->getValue<int>("s"), 7);
    EXPECT_EQ(stored->getArray("triggers")->size(), 1u);

    // The held version is not parsed, even when the triggers differ.
    const std::string text = storedText();
    // The next test gets "failed to parse triggers" for this same list; here version 7 is already
    // held, and the answer shows that the version is compared before the triggers are parsed.
    EXPECT_EQ(call(message(R"("s")", "7", R"([{"scope":"s"}])")), R"({"message":"no changes detected","result":"OK"})");
    EXPECT_TRUE(log.contains("triggers have same version as stored - '7'")) << log.dump();
    // A scope never stored is at version 0.
    EXPECT_EQ(call(message(R"("new")", "0", "[" + weekly("new") + "]")),
              R"({"message":"no changes detected","result":"OK"})");
    EXPECT_EQ(storedText(), text);

    // An empty list with a new version clears the scope.
    EXPECT_EQ(call(message(R"("s")", "8", "[]")), R"({"result":"OK"})");
    EXPECT_EQ(vela::jsonParse(storedText())->getArray("triggers")->size(), 0u);
    EXPECT_EQ(engine->scopeVersion("s"), 8u);
}

TEST_F(SetTriggersHandlerTest, BadInputIsAnsweredAndStoresNothing) {
    const std::string ok = "[" + weekly("s") + "]";
    const std::string parseFailed = R"({"code":"INVALID_VALUE","message":"failed to parse triggers","result":"ERROR"})";
    const std::string prefix = R"({"code":"INVALID_VALUE","message":"error processing SET_TRIGGERS. )";
    // Faults met while reading a field answer with prefix, the field's name and a zero-based
    // trigger index: in a list of a good trigger and 5, the index is 1. Triggers that are objects
    // but do not convert give parseFailed, without a field.
    const struct {
        std::string data;
        std::string answer; // the whole answer, or its start
    } cases[] = {
        {"null", prefix + "field=scope triggerIdx=0 exName='Null pointer'"},
        {R"({"version":1,"triggers":[]})", prefix + "field=scope triggerIdx=0 exName='Invalid access' code=0 "
                                                    "msg='Can not convert empty value.'"},
        {message(R"({"a":1})", "1", ok),
         prefix + "field=scope triggerIdx=0 exName='Bad cast exception' code=0 msg='an object or array is no text'"},
        {R"({"scope":"s","triggers":[]})",
         prefix + "field=version triggerIdx=0 exName='Invalid access' code=0 msg='Can not convert empty value.'"},
        {message(R"("s")", R"("x")", ok), prefix + "field=version triggerIdx=0 exName='Syntax error'"},
        {message(R"("s")", "-1", ok), prefix + "field=version triggerIdx=0 exName='Out of range'"},
        {message(R"("s")", "1", "{}"), prefix + "field=triggers triggerIdx=0 exName='Null pointer'"},
        {message(R"("s")", "1", "[" + weekly("s") + ",5]"),
         prefix + "field=triggers triggerIdx=1 exName='Null pointer'"},
        {message(R"("s")", "1", "[" + weekly("s") + ",null]"),
         prefix + "field=triggers triggerIdx=1 exName='Null pointer'"},
        {message(R"("s")", "1", "[" + weekly("s") + "," + weekly("t") + "]"),
         R"({"code":"INVALID_VALUE","message":"multiple trigger scopes in message","result":"ERROR"})"},
        {message(R"("s")", "1", R"([{"scope":"s"}])"), parseFailed},
        {message(R"("s")", "1", "[" + weekly("s").replace(9, 6, "DAILY") + "]"), parseFailed},
        {message(R"("s")", "1", "[" + weekly("s", R"({"weekDay":"MON","hour":true,"minute":"0"})") + "]"), parseFailed},
        {message(R"("s")", "1", "[" + weekly("s", R"({"weekDay":"MON","hour":{},"minute":"0"})") + "]"), parseFailed},
        {message(R"("s")", "1", "[" + weekly("s", R"({"weekDay":"MON","hour":null,"minute":"0"})") + "]"), parseFailed},
        {message(R"("s")", "1", "[" + weekly("s", "7") + "]"), parseFailed},
        {message(R"("s")", "1", "[" + weekly("s", kParameters, timeRange("in", "2024-01-01T00:00:00")) + "]"),
         parseFailed},
        {message(R"("s")", "1", "[" + weekly("s", kParameters, timeRange("IN", "2024-01-01 00:00:00")) + "]"),
         parseFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const std::string answer = call(c.data);
        // Complete answers end with a brace; the shortened ones end inside the message, so just
        // their start is compared.
        if (c.answer.back() == '}') {
            EXPECT_EQ(answer, c.answer);
        } else {
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
        }
        EXPECT_EQ(storedText(), "<none>");
    }
    // Restriction dates that do not exist, or out of the fields' ranges.
    for (const char* start : {"2024-13-01T00:00:00", "2023-02-29T00:00:00", "10000-01-01T00:00:00"}) {
        EXPECT_EQ(call(message(R"("s")", "1", "[" + weekly("s", kParameters, timeRange("IN", start)) + "]")),
                  parseFailed)
            << start;
    }
    EXPECT_EQ(storedText(), "<none>");
    // Still version 0, so version 1 below counts as new; a version recorded by a refused message
    // would make it answer "no changes detected".
    EXPECT_EQ(engine->scopeVersion("s"), 0u);

    // Numbers as parameters are taken as their text; a restriction of
    // another type leaves the trigger unrestricted.
    EXPECT_EQ(
        call(message(
            R"("s")", "1",
            "[" + weekly("s", R"({"weekDay":"MON","hour":8,"minute":0})", R"({"type":"DAYS","parameters":{}})") + "]")),
        R"({"result":"OK"})");
    const Poco::JSON::Object::Ptr stored = vela::jsonParse(storedText())->getArray("triggers")->getObject(0);
    EXPECT_EQ(vela::jsonToString(stored->getObject("parameters"), 0), R"({"hour":"8","minute":"0","weekDay":"MON"})");
    EXPECT_FALSE(stored->has("restriction"));
    EXPECT_FALSE(log.contains("trigger engine worker thread stopped."));
}

TEST_F(SetTriggersHandlerTest, AStoreThatFailsIsAnErrorAndARetryIsApplied) {
    // A folder at the file's path makes the store fail.
    fs::create_directories(root.file(kFile));
    const std::string data = message(R"("s")", "3", "[" + weekly("s") + "]");
    const std::string answer = call(data);
    EXPECT_EQ(answer.rfind(R"({"code":"INVALID_VALUE","message":"error processing SET_TRIGGERS. field=N/A )"
                           R"(triggerIdx=0 what='failed to store triggers: )",
                           0),
              0u)
        << answer;
    // The version must not move before the store succeeds: with 3 already held, the retry would be
    // answered with "no changes detected" and the triggers lost.
    EXPECT_EQ(engine->scopeVersion("s"), 0u);
    fs::remove(root.file(kFile));
    EXPECT_EQ(call(data), R"({"result":"OK"})");
    EXPECT_EQ(engine->scopeVersion("s"), 3u);
}

TEST_F(SetTriggersHandlerTest, ManyTriggersAndARefusedActionAreStored) {
    std::string list = "[";
    for (int i = 0; i < 5000; ++i) {
        list += (i == 0 ? "" : ",") + weekly("s");
    }
    list += R"(,{"type":"WEEKLY","scope":"s","parameters":{"weekDay":"SUN","hour":"0","minute":"0"},)"
            R"("action":{"type":"REFUSED","parameters":{"x":"1"}}}])";
    EXPECT_EQ(call(message(R"("s")", "2", list)), R"({"result":"OK"})");
    const Poco::JSON::Array::Ptr stored = vela::jsonParse(storedText())->getArray("triggers");
    ASSERT_EQ(stored->size(), 5001u);
    // No action object exists for REFUSED, so its parameters can only have come from the message
    // itself.
    EXPECT_EQ(vela::jsonToString(stored->getObject(5000)->getObject("action"), 0),
              R"({"parameters":{"x":"1"},"type":"REFUSED"})");
}

TEST_F(SetTriggersHandlerTest, NoEngineIsAnError) {
    engine.reset();
    const std::string answer = call(message(R"("s")", "1", "[]"));
    // field=N/A and what= mark an error outside the reading of a field, as with the failed store;
    // the messages that name a field carry exName= instead.
    EXPECT_EQ(answer, R"({"code":"INVALID_VALUE","message":"error processing SET_TRIGGERS. field=N/A triggerIdx=0 )"
                      R"(what='trigger engine does not exist'","result":"ERROR"})");
}

} // namespace
