// ctest-labels: threads
// ctest-timeout: 400
#include "api/DeviceRequests.h"
#include "api/PortalApi.h"
#include "api/PortalReports.h"
#include "timings/Timings.h"
#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "PortalSimulator.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "TestSelection.h"
#include "WebSocketConnection.h"

#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::UseDeviceRoot;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// The program runs other files' tests too: only this file's need it.
class SslEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The answer is kept in a member so that TearDown uninitializes SSL exactly when SetUp has
        // initialized it.
        ours = vela::test::runsTestsOf(__FILE__);
        if (ours) {
            Poco::Net::initializeSSL();
        }
    }
    void TearDown() override {
        if (ours) {
            Poco::Net::uninitializeSSL();
        }
    }

private:
    bool ours = false;
};
// Runs during static initialization, before main starts the tests, which is when an environment
// has to be registered. GoogleTest takes ownership of the object and deletes it, so nothing here
// may.
const auto* const sslEnvironment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);

// callCount() compares whole strings, so these two must match the recorded calls character for
// character: the path, one space, then the trigger's name.
const std::string kGreenTimer = "write /sys/class/leds/korvel:led1:green/trigger timer";
const std::string kGreenOn = "write /sys/class/leds/korvel:led1:green/trigger default-on";

/// Answers ECHO with its data.
std::shared_ptr<ApiResponseBuilder> echo(const std::shared_ptr<const ApiMessageReader>& request) {
    auto answer = std::make_shared<ApiResponseBuilder>(request, ApiResult::OK, "");
    answer->setData(request->getData());
    return answer;
}

// Depth 2 gives {"a":{"a":1}}. As many braces are closed as were opened, so the text is valid JSON
// and its depth is the one reason a parser can have to refuse it.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    return text + "1" + std::string(depth, '}');
}

// The announce task's period only paces a loopback round trip; the device's
// 2 s and 5 s would make every test wait for the grid.
const auto kAnnouncePeriod = 500ms;

// Runs a real PortalApi over a loopback WebSocket against a simulated portal. A test starts both
// with startWithPortal(), waits for announced(), and then drives either end: requests from the
// portal go through `portal`, those of the device through `api`. What happened is read from the
// captured log, from the messages the portal received and from the recorded device calls. Much of
// it happens on other threads, hence the polling with eventually().
class PortalApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // selectedApiVersion outlives the fixture and an ANNOUNCE answer changes it, to 4 in one
        // test below. Without the reset here and in TearDown the next test would start with that
        // version.
        selectedApiVersion = DEVICE_API_VERSION;
        // The short timings have to be in force before startApi() creates the API.
        timings::apply(
            timings::parse("portal.announceDelay=100ms,portal.announcePeriod=" + timings::format(kAnnouncePeriod)));
    }
    void TearDown() override {
        // The API goes before the connection because it was given a plain pointer to it. Resetting
        // an empty pointer does nothing, so a test may call TearDown itself and the framework may
        // call it again afterwards.
        api.reset();
        portal.reset();
        connection.reset();
        selectedApiVersion = DEVICE_API_VERSION;
    }
    // Not in TearDown: tests of several cases call it between them.
    ~PortalApiTest() override { timings::apply(timings::defaults()); }

    /// The API on a connection to `url`, with the ECHO handler, connected and ready.
    void startApi(const std::string& url, const std::string& certificate = "") {
        // The MAC address becomes the path on which the portal sees the device. One file is passed
        // for both certificate arguments, which works because the wss test puts certificate and
        // key into the same PEM file.
        connection = std::make_unique<vela::WebSocketConnection>(url + "/" + device->getMacAddress(), certificate,
                                                                 certificate, 20);
        api = std::make_unique<PortalApi>(*device, executor);
        // The handler is in place before connect(), so no ECHO can arrive that finds none.
        // setReady(true) comes last: until then the API discards incoming messages and refuses
        // requests.
        api->handlers["ECHO"] = echo;
        api->setPortalConnectionAdapter(connection.get());
        connection->connect();
        api->setReady(true);
    }
    void startWithPortal(const std::vector<std::string>& arguments = {}) {
        // The portal has to exist first, since the address to connect to is taken from it.
        portal = std::make_unique<PortalSimulator>(dir.path(), arguments);
        startApi(portal->url());
    }
    bool announced(int count = 1, std::chrono::milliseconds timeout = 8s) {
        // Counts the success lines since the log was last cleared, so after a reconnection a test
        // asks for 2, not for 1 again. The comparison is >= because a further announce may be
        // logged between two polls.
        return eventually([&] { return log.count("successful ANNOUNCE.") >= count; }, timeout);
    }
    bool echoAnswered() {
        // A full round trip: the portal sends a request down the WebSocket, the API finds the
        // handler and the answer travels back. Tests call it last to show that the API still works
        // after whatever they did to it. The status is checked first, so the body of a timed-out
        // request is not parsed.
        const PortalSimulator::Answer answer = portal->request("ECHO", R"({"n": 1})", 10000);
        return answer.status == 200 && answer.json()->getObject("data")->getValue<int>("n") == 1;
    }
    /// A RESPONSE sent by hand: `members` follow "response" (",\"data\":{...}").
    void answer(const std::string& id, const std::string& operation, const std::string& response,
                const std::string& members = "", int version = 6) {
        // The text is put together by hand so that a test can choose the id, the version and even
        // an unusable answer. For example, id "late-1" with {"result":"OK"} gives
        // {"apiVersion":6,"id":"late-1","messageType":"RESPONSE","operation":"STATUS_REPORT","response":{"result":"OK"}}.
        portal->post("/raw", "{\"apiVersion\":" + std::to_string(version) + ",\"id\":\"" + id +
                                 "\",\"messageType\":\"RESPONSE\",\"operation\":\"" + operation +
                                 "\",\"response\":" + response + members + "}");
    }
    /// Waits for the next ANNOUNCE after `before` and returns its id.
    std::string nextAnnounceId(std::size_t before) {
        // The caller passes the number of announces already seen, so an old one is not mistaken
        // for the next. EXPECT is used since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(eventually([&] { return portal->received("ANNOUNCE").size() == before + 1; }, 8s));
        return portal->received("ANNOUNCE").back()->getValue<std::string>("id");
    }
    int callCount(const std::string& call) const {
        // Counts from the start of the fixture, not from the last log.clear(). A test that wants
        // the calls of one step takes the count before it and compares with that plus one.
        const auto calls = root.calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

    // The order of these members matters. They are initialized from top to bottom, so the device
    // root is in use before createDevice() runs, and destroyed from bottom to top, so the log and
    // the directories outlive the threads and objects that use them.
    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    std::unique_ptr<vela::WebSocketConnection> connection;
    std::unique_ptr<PortalSimulator> portal;
    std::unique_ptr<PortalApi> api;
};

TEST_F(PortalApiTest, AnnouncesOnItsPathOverWsAndWss) {
    vela::test::TestCertificates certificates(dir.path());
    // The device's certificate file holds the client certificate and its key.
    const std::string clientPem = dir.file("client-certificate.pem");
    vela::test::writeTextFile(clientPem, vela::test::readTextFile(certificates.clientCertificate) +
                                             vela::test::readTextFile(certificates.clientKey));
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        if (tls) {
            portal = std::make_unique<PortalSimulator>(dir.path(), certificates);
            startApi(portal->url("wss"), clientPem);
        } else {
            startWithPortal();
        }
        ASSERT_TRUE(announced()) << log.dump() << portal->log();
        EXPECT_EQ("/" + device->getMacAddress(), portal->status()->getValue<std::string>("path"));
        const auto announces = portal->received("ANNOUNCE");
        ASSERT_EQ(1u, announces.size());
        const Poco::JSON::Object::Ptr data = announces[0]->getObject("data");
        // The keys have to be there as strings even when the device has nothing to report for
        // them; a missing key or a null fails.
        for (const char* key : {"fwVersion", "macAddress", "ipAddress", "baseBoard", "priorityUrl", "portalUrl"}) {
            EXPECT_TRUE(data->get(key).isString()) << key;
        }
        EXPECT_EQ("6.2.1", data->getValue<std::string>("fwVersion"));
        EXPECT_TRUE(data->get("upTime").isInteger());
        EXPECT_TRUE(data->get("appTime").isInteger());
        const Poco::JSON::Object::Ptr rtp = data->getObject("rtpForwarding");
        ASSERT_FALSE(rtp.isNull());
        EXPECT_TRUE(rtp->get("enable").isBoolean());
        // The six strings above plus upTime, appTime and rtpForwarding make nine, so a key added
        // to the announcement fails here until the test knows it.
        EXPECT_EQ(9u, data->size());
        EXPECT_EQ("sim-api-key-0001", device->apiKey.get());
        EXPECT_TRUE(echoAnswered()) << log.dump();
        // Both passes share one fixture. Without this and the clearing of the log, the success
        // line of the ws pass would satisfy announced() in the wss pass before anything had
        // connected.
        TearDown();
        log.clear();
    }
}

TEST_F(PortalApiTest, AnnounceSelectsTheVersionAndStoresTheKey) {
    startWithPortal({"--api-version", "4", "--api-key", "k-0123456789"});
    ASSERT_TRUE(announced()) << log.dump();
    // The lower of the two versions is taken: the device offers 6 and the server 4, so 4 is
    // selected, and the requests and answers below carry it.
    EXPECT_EQ(1, log.count("Selecting API version: device=6 server=4 selected=4", Poco::Message::PRIO_INFORMATION));
    // The key has twelve characters; the log shows ten asterisks and then its last eight,
    // 23456789.
    EXPECT_EQ(1, log.count("successful ANNOUNCE. apiKey='**********23456789'", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ("k-0123456789", device->apiKey.get());
    // Polled, because the LED may be set only after the success line has been logged.
    EXPECT_TRUE(eventually([&] { return callCount(kGreenOn) == 1; }, 1s));

    PortalApi::RequestResult result;
    result.timeoutMs = 2000;
    ASSERT_TRUE(api->sendRequest(ReqChannelChanged(newMessageId(), "ch-1", 2), result)) << log.dump();
    EXPECT_EQ(4, portal->received("CHANNEL_CHANGED").at(0)->getValue<int>("apiVersion"));
    EXPECT_EQ(4, result.response->getApiVersion());

    // A request in another version is refused in the selected one.
    const PortalSimulator::Answer refused = portal->request("ECHO", "null", 3000, R"("apiVersion": 5, "id": "v5")");
    ASSERT_EQ(200, refused.status) << refused.body;
    EXPECT_EQ(R"({"apiVersion": 4, "id": "v5", "messageType": "RESPONSE", "operation": "ECHO", )"
              R"("response": {"code": "UNSUPPORTED", "message": "invalid API version", "result": "ERROR"}})",
              refused.body);
    EXPECT_EQ(1, log.count("message has invalid api version: 5 msg:", Poco::Message::PRIO_NOTICE));
    // The same request in version 4 goes through, which shows that the version alone was the
    // reason for the refusal above.
    const PortalSimulator::Answer inFour = portal->request("ECHO", R"({"n": 1})", 3000, R"("apiVersion": 4)");
    EXPECT_EQ(200, inFour.status);
}

TEST_F(PortalApiTest, KeysAreMaskedToTheirLastEightCharacters) {
    // The number of asterisks is ten whatever the key's length. A key of eight characters would be
    // shown whole by its last eight, so it is masked completely; with nine characters the first is
    // hidden and the other eight appear.
    static const struct {
        std::string key;
        std::string logged;
    } cases[] = {
        {"12345678", "apiKey='**********'"},
        {"123456789", "apiKey='**********23456789'"},
        {"", "apiKey='**********'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        startWithPortal({"--api-key", c.key});
        ASSERT_TRUE(announced()) << log.dump();
        EXPECT_EQ(1, log.count("successful ANNOUNCE. " + c.logged)) << log.dump();
        TearDown();
        log.clear();
    }
}

TEST_F(PortalApiTest, UnknownOperationGetsNoAnswer) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    // The API sends nothing back, so the simulator gives up after 2000 ms and reports 504. The log
    // line checked next shows that the request did arrive and was dropped for want of a handler.
    const PortalSimulator::Answer answer = portal->request("X", "{}", 2000);
    EXPECT_EQ(504, answer.status);
    EXPECT_EQ(1, log.count("no handler found for operation='X'", Poco::Message::PRIO_NOTICE)) << log.dump();
    EXPECT_TRUE(echoAnswered());
}

TEST_F(PortalApiTest, BadInputIsDroppedAndTheNextRequestAnswered) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    const std::string envelope = R"("id":"b1","operation":"ECHO")";
    static const struct {
        const char* name;
        std::string text;
        std::string logged;
    } cases[] = {
        {"not JSON", "hello there", "failed to parse into JSON"},
        {"array", "[1,2,3]", "failed to parse into JSON"},
        {"nested 200 deep", std::string(200, '[') + std::string(200, ']'), "failed to parse into JSON"},
        {"objects nested 200 deep", nestedObjects(200), "failed to parse into JSON"},
        {"1 MiB of text", std::string(1 << 20, 'x'), "failed to parse into JSON"},
        {"invalid UTF-8", "{\"apiVersion\":6,\"messageType\":\"REQUEST\",\"id\":\"\xff\xfe\",\"operation\":\"\xc3\"}",
         ""},
        {"id is an object", R"({"apiVersion":6,"messageType":"REQUEST","id":{"a":1},"operation":"ECHO"})",
         "exception handling message"},
        {"apiVersion x", R"({"apiVersion":"x","messageType":"REQUEST",)" + envelope + "}",
         "exception handling message"},
        {"lower-case request", R"({"apiVersion":6,"messageType":"request",)" + envelope + "}",
         "unknown message type: 'request'"},
        {"response without response", R"({"apiVersion":6,"messageType":"RESPONSE",)" + envelope + "}",
         "exception parsing message: 'response message without response field'"},
        {"response to an unknown id",
         R"({"apiVersion":6,"messageType":"RESPONSE","response":{"result":"OK"},)" + envelope + "}",
         "no transaction found for response with id 'b1'"},
        {"response in another version",
         R"({"apiVersion":3,"messageType":"RESPONSE","response":{"result":"OK"},)" + envelope + "}",
         "response (not ANNOUNCE) has bad apiVersion: 3"},
        {"no apiVersion: legacy", R"({"audioLevel": 40})", "message does not have 'apiVersion'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same message, so a line left from the case before would satisfy
        // the search at once.
        log.clear();
        ASSERT_EQ(200, portal->post("/raw", c.text).status);
        // The invalid UTF-8 case names no message to look for. It asks only that the next request
        // be answered.
        if (!c.logged.empty()) {
            EXPECT_TRUE(eventually([&] { return log.contains(c.logged); }, 10s)) << log.dump().substr(0, 4000);
        }
        EXPECT_TRUE(echoAnswered()) << log.dump().substr(0, 4000);
    }
    // ECHO would also succeed after a quick reconnection. The count of 1 shows that none of the
    // inputs cost the connection.
    EXPECT_EQ(1, portal->status()->getValue<int>("connections"));
    // Empty frames stop at the connection; one that came through is dropped.
    log.clear();
    // Called directly on the test's thread, so the log can be checked without polling. The missing
    // "got message" shows that the call returned before the normal handling began.
    api->onWebSocketMessage("", 0);
    EXPECT_EQ(1, log.count("discarding empty message.", Poco::Message::PRIO_TRACE));
    EXPECT_FALSE(log.contains("got message"));
}

TEST_F(PortalApiTest, ThrowingHandlerAndNotReadyGetNoAnswer) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    // The return type is spelled out because the body only throws: deduced, it would be void, and
    // the lambda would not fit the handler's type.
    api->handlers["THROW"] = [](const std::shared_ptr<const ApiMessageReader>&) -> std::shared_ptr<ApiResponseBuilder> {
        throw std::runtime_error("handler failed");
    };
    EXPECT_EQ(504, portal->request("THROW", "{}", 1500).status);
    EXPECT_EQ(1, log.count("exception parsing message: 'handler failed'", Poco::Message::PRIO_ERROR));

    // The connection stays up; only the state changes. Incoming requests are then discarded
    // without an answer, which the portal sees as 504, and outgoing ones return false. After
    // setReady(true) the ECHO at the end has to work again.
    api->setReady(false);
    EXPECT_EQ(504, portal->request("ECHO", "{}", 1500).status);
    EXPECT_TRUE(log.contains("state is NOT READY. Discarding message:"));
    PortalApi::RequestResult result;
    result.timeoutMs = 500;
    EXPECT_FALSE(api->sendRequest(ReqChannelChanged(newMessageId(), "c", 0), result));
    api->setReady(true);
    EXPECT_TRUE(echoAnswered());
}

// Not ready, the API discards every message, answers too: a caller waiting
// for one is released at once, and a new request is not waited for.
TEST_F(PortalApiTest, NotReadyWaitsForNoAnswer) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    portal->setBehaviour(R"({"withhold": ["STATUS_REPORT"]})");
    // Whether it was answered, and after how many milliseconds.
    const auto timedRequest = [this](const std::string& id) {
        PortalApi::RequestResult result;
        result.timeoutMs = 5000;
        const Clock::time_point start = Clock::now();
        const bool ok = api->sendRequest(ReqStatusReport(id, nullptr), result);
        return std::make_pair(ok, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    };
    // sendRequest blocks its caller, so it runs on a thread of its own while this one changes the
    // state. The wait below makes sure the request has gone out: were the API made not ready
    // earlier, the request would be refused at the start and there would be no waiting caller to
    // release.
    auto waiting = std::async(std::launch::async, timedRequest, "in-flight-1");
    ASSERT_TRUE(eventually([&] { return portal->received("STATUS_REPORT").size() == 1; }, 3s));
    api->setReady(false);
    const auto released = waiting.get();
    EXPECT_FALSE(released.first);
    // The request's own time-out is 5000 ms, so a return within 3 s can only come from the
    // release. The tighter 500 ms below applies to a request that is refused without any waiting.
    EXPECT_LT(released.second, 3s) << released.second.count() << " ms";
    const auto refused = timedRequest("later-1");
    EXPECT_FALSE(refused.first);
    EXPECT_LT(refused.second, 500ms) << refused.second.count() << " ms";
    // One release is logged, for the request in flight; the later one never got as far as waiting.
    // The check after it shows that the time-out did not report the same caller a second time.
    EXPECT_EQ(log.count("not ready: no reply can come for msg id='in-flight-1'", Poco::Message::PRIO_NOTICE), 1)
        << log.dump();
    EXPECT_EQ(log.count("no reply received for msg id="), 0) << log.dump();
}

TEST_F(PortalApiTest, TransactionsAnsweredInReverseOrderGetTheirOwnAnswers) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    portal->setBehaviour(R"({"withhold": ["STATUS_REPORT"]})");
    const auto send = [&](const std::string& id) {
        return std::async(std::launch::async, [this, id] {
            PortalApi::RequestResult result;
            result.timeoutMs = 5000;
            // True means that an answer arrived, not that it said OK: the answers below carry the
            // result ERROR and still have to reach their callers. The id and the message are
            // returned together so that a swapped answer shows in either.
            const bool ok = api->sendRequest(ReqStatusReport(id, nullptr), result);
            return ok ? result.response->getId() + "/" + result.response->getMessage() : std::string("none");
        });
    };
    auto first = send("t-1");
    auto second = send("t-2");
    // Both requests have to be open before the first answer goes out. Which of them arrived first
    // does not matter, since answers are matched by id.
    ASSERT_TRUE(eventually([&] { return portal->received("STATUS_REPORT").size() == 2; }, 3s));
    // Answered against the order of sending: matching by order instead of by id would give the
    // first caller the text "for t-2".
    for (const std::string id : {"t-2", "t-1"}) {
        answer(id, "STATUS_REPORT", R"({"result":"ERROR","message":"for )" + id + R"("})");
    }
    EXPECT_EQ("t-1/for t-1", first.get());
    EXPECT_EQ("t-2/for t-2", second.get());
}

TEST_F(PortalApiTest, WithheldAnswerTimesOutAndALateOneFindsNoTransaction) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    portal->setBehaviour(R"({"withhold": ["STATUS_REPORT"]})");
    PortalApi::RequestResult result;
    result.timeoutMs = 2000;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(api->sendRequest(ReqStatusReport("late-1", nullptr), result));
    const auto took = Clock::now() - start;
    // The lower bound shows that the caller was not released early. The upper one leaves 600 ms
    // for the time-out to be noticed and the thread to be woken.
    EXPECT_GE(took, 2000ms);
    EXPECT_LE(took, 2600ms);
    EXPECT_EQ(1, log.count("no reply received for msg id='late-1'. signalling caller", Poco::Message::PRIO_NOTICE));
    // The transaction ended with the time-out, so this answer belongs to nobody. It is logged and
    // dropped.
    answer("late-1", "STATUS_REPORT", R"({"result":"OK"})");
    EXPECT_TRUE(eventually([&] { return log.contains("no transaction found for response with id 'late-1'"); }, 2s));
}

// The player's CHANNEL_CHANGED counts as delivered only for an OK answer
// within 2 s.
TEST_F(PortalApiTest, ChannelChangedReportNeedsAnOkAnswerInTime) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    PortalReports reports(*api);
    EXPECT_TRUE(reports.channelChanged("ch-1", kChannelChangeByLocalApi)) << log.dump();
    const auto sent = portal->received("CHANNEL_CHANGED");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("REQUEST", sent[0]->getValue<std::string>("messageType"));
    EXPECT_EQ("ch-1", sent[0]->getObject("data")->getValue<std::string>("channelId"));
    EXPECT_EQ("LOCAL_API", sent[0]->getObject("data")->getValue<std::string>("reason"));

    portal->setBehaviour(R"({"withhold": ["CHANNEL_CHANGED"]})");
    // channelChanged blocks until its answer comes, and this thread is the one that posts it, so
    // the call needs another thread. The answer can be written only once the request has arrived,
    // because the id is read from it.
    auto refused =
        std::async(std::launch::async, [&] { return reports.channelChanged("ch-2", kChannelChangeByAction); });
    ASSERT_TRUE(eventually([&] { return portal->received("CHANNEL_CHANGED").size() == 2; }, 3s));
    answer(portal->received("CHANNEL_CHANGED").back()->getValue<std::string>("id"), "CHANNEL_CHANGED",
           R"({"result":"ERROR","message":"unknown channel"})");
    // Here an answer did come, but its result was ERROR. The report is therefore stricter than
    // sendRequest, for which any answer counts.
    EXPECT_FALSE(refused.get());

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(reports.channelChanged("ch-3", kChannelChangeByAction));
    // The lower bound tells the two failures apart: this one comes from waiting the full 2 s
    // without an answer, not from a refusal or a failed send.
    EXPECT_GE(Clock::now() - start, 2000ms);
}

// PARAMETER_CHANGED goes one-way: the trigger engine's thread that sends it
// never waits for an answer, even one the portal withholds.
TEST_F(PortalApiTest, ParameterChangedReportIsSentWithoutWaiting) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    portal->setBehaviour(R"({"withhold": ["PARAMETER_CHANGED"]})");
    PortalReports reports(*api);
    const Clock::time_point start = Clock::now();
    reports.parameterChanged("application.audio.volume", "40", "ACTION");
    EXPECT_LT(Clock::now() - start, 2000ms) << "no transaction's wait";
    // The call may return before the message has reached the portal, so its arrival is polled for.
    ASSERT_TRUE(eventually([&] { return portal->received("PARAMETER_CHANGED").size() == 1; }, 3s));
    const auto sent = portal->received("PARAMETER_CHANGED").front();
    EXPECT_EQ("REQUEST", sent->getValue<std::string>("messageType"));
    EXPECT_EQ(R"({"parameter":"application.audio.volume","reason":"ACTION","value":"40"})",
              vela::jsonToString(sent->getObject("data"), 0));
}

// Names and errors from servers may be Latin-1, and the portal fails the
// connection at a text frame that is not UTF-8: answers and reports alike go
// out as UTF-8, strings that were UTF-8 unchanged.
TEST_F(PortalApiTest, AnswersAndReportsGoOutAsUtf8) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    // E9 is the letter é in Latin-1, but followed by "z" it is not valid UTF-8, so it has to
    // become the two bytes C3 A9. The title is UTF-8 already, with a two-byte and a four-byte
    // character: converting it again would turn C3 A9 into C3 83 C2 A9.
    const std::string latin1 = "o\xE9z.mp3";
    const std::string utf8 = "o\xC3\xA9z.mp3";
    const std::string title = "Caf\xC3\xA9 \xF0\x9F\x8E\xB5";
    api->handlers["NAMES"] = [&](const std::shared_ptr<const ApiMessageReader>& request) {
        auto answer = std::make_shared<ApiResponseBuilder>(request, ApiResult::ERROR, "cannot read '" + latin1 + "'");
        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("name", latin1);
        data->set("title", title);
        answer->setData(data);
        return answer;
    };
    const PortalSimulator::Answer answer = portal->request("NAMES", "{}", 5000);
    ASSERT_EQ(200, answer.status) << portal->log();
    const Poco::JSON::Object::Ptr response = answer.json();
    EXPECT_EQ("cannot read '" + utf8 + "'", response->getObject("response")->getValue<std::string>("message"));
    EXPECT_EQ(utf8, response->getObject("data")->getValue<std::string>("name"));
    EXPECT_EQ(title, response->getObject("data")->getValue<std::string>("title"));

    PortalReports(*api).parameterChanged("application.name", latin1, "ACTION");
    ASSERT_TRUE(eventually([&] { return portal->received("PARAMETER_CHANGED").size() == 1; }, 3s)) << portal->log();
    EXPECT_EQ(utf8, portal->received("PARAMETER_CHANGED").front()->getObject("data")->getValue<std::string>("value"));
    EXPECT_TRUE(echoAnswered());
    // Still the first connection: a frame that was not UTF-8 would have ended it and forced a
    // second one.
    EXPECT_EQ(1, portal->status()->getValue<int>("connections"));
}

TEST_F(PortalApiTest, WithheldAnnounceFailsAfterTenSecondsAndIsRetried) {
    startWithPortal();
    portal->setBehaviour(R"({"withhold": ["ANNOUNCE"]})");
    const std::string first = nextAnnounceId(0);
    ASSERT_TRUE(eventually([&] { return log.contains("failed to announce to portal."); }, 12s));
    const std::string second = nextAnnounceId(1);
    // Timed by the log, where the transactions begin and the failure is
    // logged: polled, it took 10.8 s on a busy machine.
    const auto begun = [&](const std::string& id) {
        // An id without a log line gives the largest time instead of reading the front of an empty
        // list, and the differences below then fall outside their bounds.
        const auto at = log.times("creating transaction '" + id + "'");
        return at.empty() ? Clock::time_point::max() : at.front();
    };
    const auto sent = begun(first);
    const auto failedAfter = log.times("failed to announce to portal.").front() - sent;
    EXPECT_GE(failedAfter, 9900ms);
    EXPECT_LE(failedAfter, 10700ms);
    // The task's next grid point: the failure ends on one (10 s is a whole
    // number of periods), which is taken or skipped depending on a few
    // milliseconds.
    const auto retriedAfter = begun(second) - sent;
    // The limit is 10 s for the failed attempt, one period of 500 ms in case the grid point at its
    // end is skipped, and 600 ms of slack: 11.1 s in all.
    EXPECT_LE(retriedAfter, 10s + kAnnouncePeriod + 600ms);
    EXPECT_TRUE(device->apiKey.empty());
    portal->setBehaviour(R"({"withhold": []})");
    // The second announce was withheld as well and has to run out its own 10 s before the next one
    // is sent, so the usual 8 s would be too short.
    EXPECT_TRUE(announced(1, 17s)) << log.dump();
}

TEST_F(PortalApiTest, AnnounceAnswersWithoutAUsableKeyFail) {
    static const struct {
        const char* name;
        std::string data;
        std::string logged;
    } cases[] = {
        {"no data", "", "exception getting apiKey. name='Not found'"},
        {"no apiKey", R"(,"data":{})", "exception getting apiKey."},
        {"apiKey an object", R"(,"data":{"apiKey":{"a":1}})", "exception getting apiKey. name='Bad cast exception'"},
    };
    startWithPortal();
    // The simulator's own answers are held back, so that the hand-written one is the only answer
    // an announce gets.
    portal->setBehaviour(R"({"withhold": ["ANNOUNCE"]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After a failed announce the task tries again with a new request. Each case waits for
        // that next one and answers it under its id, so one connection serves the whole table.
        answer(nextAnnounceId(portal->received("ANNOUNCE").size()), "ANNOUNCE", R"({"result":"ERROR"})", c.data);
        EXPECT_TRUE(eventually([&] { return log.contains(c.logged); }, 2s)) << log.dump().substr(0, 3000);
        EXPECT_FALSE(log.contains("successful ANNOUNCE"));
    }
    // A number is taken as its text.
    answer(nextAnnounceId(portal->received("ANNOUNCE").size()), "ANNOUNCE", R"({"result":"OK"})",
           R"(,"data":{"apiKey":1234567890})", 7);
    ASSERT_TRUE(announced()) << log.dump();
    EXPECT_EQ("1234567890", device->apiKey.get());
    EXPECT_EQ(1, log.count("Selecting API version: device=6 server=7 selected=6"));
}

TEST_F(PortalApiTest, DroppedConnectionBlinksRestartsOnceAndAnnouncesAgain) {
    startWithPortal();
    ASSERT_TRUE(announced()) << log.dump();
    // The first connection is not counted as a reconnection, so each drop below adds one: 1 after
    // the plain drop and 2 at the end.
    EXPECT_EQ(0, api->getReconnectCount());
    // A plain drop: the device is back within a second and announces again.
    portal->post("/drop", "{}");
    ASSERT_TRUE(announced(2, 7s)) << log.dump();
    EXPECT_EQ(1, api->getReconnectCount());

    // On the short grid the announce may come before the once-a-second
    // connectivity check has seen the connection back: a drop before that
    // check is no drop to it.
    std::this_thread::sleep_for(1500ms);
    // Taken here because the plain drop may or may not have been noticed by the check and set the
    // LED. Only the increase from this point is compared.
    const int timersBefore = callCount(kGreenTimer);
    // Refusing connections for 3 s makes the first attempt to reconnect fail, so the outage lasts
    // long enough for the once-a-second check to see it.
    portal->post("/drop", R"({"refuseMs": 3000})");
    const Clock::time_point dropped = Clock::now();
    ASSERT_TRUE(eventually([&] { return log.contains("portal appears to be DEAD --> BLINKING LED."); }, 2s));
    // The LED is set after the message.
    EXPECT_TRUE(eventually([&] { return callCount(kGreenTimer) == timersBefore + 1; }, 1s));
    EXPECT_TRUE(device->apiKey.empty());
    // Several checks run in this time while the portal is still away. The message and the LED
    // write must not be repeated for each of them, only once per outage.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(1, log.count("portal appears to be DEAD --> BLINKING LED.", Poco::Message::PRIO_WARNING));
    EXPECT_EQ(timersBefore + 1, callCount(kGreenTimer));
    EXPECT_TRUE(device->apiKey.empty());
    // The refused attempt is retried after the connection's retry wait.
    ASSERT_TRUE(announced(3, 40s)) << log.dump().substr(0, 4000);
    // The lower bound shows that the retry wait was kept, even though the portal accepted
    // connections again after 3 s.
    EXPECT_GE(Clock::now() - dropped, 25s);
    EXPECT_EQ(1, log.count("portal appears to be DEAD --> BLINKING LED."));
    EXPECT_EQ(2, api->getReconnectCount());
    EXPECT_FALSE(device->apiKey.empty());
    EXPECT_TRUE(echoAnswered());
}

// After every successful ANNOUNCE: the steady LED, the connect report, then
// onConnected, all on the announce task's thread.
TEST_F(PortalApiTest, EveryAnnounceSendsTheConnectReportBeforeOnConnected) {
    std::mutex mutex;
    std::vector<std::string> events;
    const auto record = [&](const std::string& event) {
        // The events are recorded on the announce task's thread and read on the test's, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event + (callCount(kGreenOn) > 0 ? " after steady LED" : ""));
    };
    const auto seen = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    };
    // Put together by hand instead of with startApi(), which makes the API ready before it
    // returns: the first announce could then succeed before the two callbacks were set.
    portal = std::make_unique<PortalSimulator>(dir.path());
    connection = std::make_unique<vela::WebSocketConnection>(portal->url() + "/" + device->getMacAddress(), "", "", 20);
    api = std::make_unique<PortalApi>(*device, executor);
    api->sendConnectReport = [&] { record("report"); };
    api->onConnected = [&] { record("connected"); };
    api->setPortalConnectionAdapter(connection.get());
    connection->connect();
    api->setReady(true);
    ASSERT_TRUE(announced()) << log.dump();
    // The success line does not mean that the callbacks have run yet, so their events are waited
    // for. Each announce adds two, hence 2 here and 4 after the reconnection.
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }, 1s));
    portal->post("/drop", "{}");
    ASSERT_TRUE(announced(2, 7s)) << log.dump();
    ASSERT_TRUE(eventually([&] { return seen().size() == 4; }, 1s));
    const std::vector<std::string> expected = {"report after steady LED", "connected after steady LED",
                                               "report after steady LED", "connected after steady LED"};
    EXPECT_EQ(seen(), expected);
}

// While the connection is down a request cannot go out: its caller learns
// that at once instead of at the end of its time-out.
TEST_F(PortalApiTest, RequestThatCannotBeSentFailsAtOnce) {
    startApi("ws://127.0.0.1:9"); // Nothing listens there.
    PortalApi::RequestResult result;
    result.timeoutMs = 5000;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(api->sendRequest(ReqStatusReport("unsent-1", nullptr), result));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(1, log.count("could not send msg id='unsent-1'", Poco::Message::PRIO_NOTICE)) << log.dump();
    std::this_thread::sleep_for(1s); // The watchdog has nothing left to release.
    EXPECT_EQ(0, log.count("no reply received for msg id='unsent-1'"));
}

// A listener that never accepts: the kernel completes the handshake and the
// upgrade is never answered, so the connection's attempt lasts.
TEST_F(PortalApiTest, AHangingConnectionAttemptHoldsNoCallerPastItsTimeOut) {
    // Port 0 lets the system pick a free port, which is read back for the address. The socket has
    // to stay open during the measurements, or the attempt would fail at once instead of hanging.
    auto blackHole = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 16);
    startApi("ws://127.0.0.1:" + std::to_string(blackHole->address().port()));
    std::this_thread::sleep_for(500ms); // the attempt is under way
    const auto timed = [&](int timeoutMs) {
        PortalApi::RequestResult result;
        result.timeoutMs = timeoutMs;
        const Clock::time_point start = Clock::now();
        const bool ok = api->sendRequest(ReqStatusReport(newMessageId(), nullptr), result);
        return std::make_pair(ok, Clock::now() - start);
    };
    // Two callers with different time-outs wait at the same time, and each has to return by its
    // own: 1000 ms and 2000 ms, with 600 ms of slack. Were one held up behind the connection
    // attempt or behind the other, it would miss its limit.
    auto other = std::async(std::launch::async, timed, 1000);
    const auto mine = timed(2000);
    EXPECT_FALSE(mine.first);
    EXPECT_LE(mine.second, 2600ms);
    // Collected after the longer wait, which does not distort the result: the duration was
    // measured on the other thread.
    const auto theirs = other.get();
    EXPECT_FALSE(theirs.first);
    EXPECT_LE(theirs.second, 1600ms);
    const Clock::time_point start = Clock::now();
    // Destroyed while the connection is still trying: taking the API down must not wait for that
    // attempt to end.
    api.reset();
    EXPECT_LE(Clock::now() - start, 1500ms);
    blackHole.reset(); // pending connections are reset: the connection's join returns
}

} // namespace
