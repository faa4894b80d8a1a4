// ctest-labels: threads
// ctest-timeout: 240
// ctest-batch
#include "local-api/LocalApiServer.h"

#include "platform/Device.h"
#include "player/PlayerControl.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "TricklingHead.h"
#include "audio/NullFrameSink.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
using Clock = std::chrono::steady_clock;

namespace {

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
const std::string kCurrent = "/api/v1/media-control/channel/current";
const std::string kList = "/api/v1/media-control/channel-list";
// Nothing listens there: the player's sources never open.
const std::string kDeadHttp = "http://127.0.0.1:9/";

// What call() returns. A refused connection or a time-out leaves call() as a Poco exception, so a
// status of 0 does not stand for a failed request.
struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
};

/// The player (without portal), the channel list and the server on a free port.
class LocalApiServerTest : public ::testing::Test {
protected:
    // The members below are ready before this body runs. The list file has to be written before
    // reloadFromPersistency() reads it, and the player and the list are set up before the server
    // that uses them. Port 0 lets the system choose a port, which the tests then ask for with
    // server->port().
    LocalApiServerTest() {
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        // The entries serve the selection tests: "A" occurs twice, "7" is a string that a numeric
        // id has to match, and "B" is the one with both URLs filled in.
        root.writeFile("/mnt/data/conf/channel_list.json",
                       R"({"version": 3, "channels": [
                           {"id": "A", "name": "Alpha", "mainUrl": ")" +
                           kDeadHttp + R"(a", "fallbackUrl": ""},
                           {"id": "B", "name": "Beta", "mainUrl": ")" +
                           kDeadHttp + R"(b", "fallbackUrl": ")" + kDeadHttp + R"(c"},
                           {"id": "7", "name": "Seven", "mainUrl": "", "fallbackUrl": ""},
                           {"id": "A", "name": "Twin", "mainUrl": "", "fallbackUrl": ""}]})");
        createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
        g_channelList = std::make_unique<ChannelList>(device->getDataDir());
        g_channelList->reloadFromPersistency();
        // The local API uses no executor.
        server = std::make_unique<LocalApiServer>(Services({&device, nullptr, nullptr, nullptr, &g_channelList}), 0);
    }
    // The server is stopped first because its handlers use the player and the channel list. Both
    // are global and must be gone before the next test creates its own. In tests that stop the
    // server themselves this is a second stop(), so stop() has to bear being repeated.
    ~LocalApiServerTest() override {
        server->stop();
        destroyPlayerControl();
        g_channelList.reset();
    }

    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                bool withBody = false) const {
        Poco::Net::HTTPClientSession session("127.0.0.1", server->port());
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        // put() sets withBody so that an empty body is still announced, as Content-Length: 0.
        // Other calls with an empty body set no length at all.
        if (withBody || !body.empty()) {
            request.setContentLength(static_cast<std::streamsize>(body.size()));
        }
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        Answer answer;
        answer.status = response.getStatus();
        answer.contentType = response.getContentType();
        // The stream belongs to the session, so the body is copied out before the session goes out
        // of scope.
        Poco::StreamCopier::copyToString(in, answer.body);
        return answer;
    }
    Answer put(const std::string& body) const { return call("PUT", kCurrent, body, true); }

    /// A PUT that announces `length` bytes of body and sends none yet.
    std::unique_ptr<Poco::Net::StreamSocket> startPut(std::size_t length) const {
        // The caller owns the socket and decides how the body goes on, or whether it does. The
        // head is complete and promises `length` bytes, so the server has a body to wait for.
        auto socket = std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", server->port()));
        const std::string head = "PUT " + kCurrent +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                                 "\r\n\r\n";
        socket->sendBytes(head.data(), static_cast<int>(head.size()));
        return socket;
    }

    /// The status line of a PUT of `body`. The body is sent on a thread of
    /// its own: the server answers a large one before it has all of it.
    std::string rawPut(const std::string& body) const {
        auto socket = startPut(body.size());
        // The thread uses socket and body by reference, so it must be joined before this method
        // returns.
        std::thread sender([&] {
            try {
                socket->sendBytes(body.data(), static_cast<int>(body.size()));
            } catch (const Poco::Exception&) {
                // closed by the server after its answer
            }
        });
        std::string head;
        char buffer[256];
        try {
            // Reads until the first line is complete or the server closes, which shows as 0 bytes.
            // The line may arrive in pieces, so they are gathered in head before the search.
            for (int n;
                 head.find("\r\n") == std::string::npos && (n = socket->receiveBytes(buffer, sizeof buffer)) > 0;) {
                head.append(buffer, static_cast<std::size_t>(n));
            }
        } catch (const Poco::Exception&) {
            // reset after the answer
        }
        try {
            // sendBytes() can block once the server no longer reads. Shutting the socket down
            // makes it fail; without that the join below could hang.
            socket->shutdown(); // ends the sender too
        } catch (const Poco::Exception&) {
            // already reset
        }
        sender.join();
        // With no line end in head, find() gives npos and substr() returns all that was read, so
        // an empty string means that no answer came.
        return head.substr(0, head.find("\r\n"));
    }

    // The order of declaration matters: device is created while `use` is in force, and server,
    // being last, is destroyed first, while the device whose address it was given still exists.
    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    vela::test::LogCapture log;
    std::unique_ptr<LocalApiServer> server;
};

TEST_F(LocalApiServerTest, VersionIsOneCompactLineWhateverTheQuery) {
    for (const std::string path : {"/version", "/version?x=1"}) {
        SCOPED_TRACE(path);
        const Answer answer = call("GET", path);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ("application/json", answer.contentType);
        EXPECT_EQ(R"({"apiVersion":1,"application":"6.8.0","system":"6.2.1"})", answer.body);
    }
}

// Routes match exactly: a trailing slash, another letter case in method or path, or a known path
// with the wrong method gives 501, not 404 or 405.
TEST_F(LocalApiServerTest, UnknownRoutesAreNotImplemented) {
    static const struct {
        const char* method;
        std::string path;
    } cases[] = {
        {"GET", "/version/"}, {"POST", "/version"}, {"get", "/version"}, {"GET", "/Version"},  {"PUT", kCurrent + "/"},
        {"POST", kCurrent},   {"DELETE", kCurrent}, {"PUT", kList},      {"GET", kList + "/"}, {"GET", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(501, call(c.method, c.path).status);
    }
    EXPECT_EQ(0, log.count("malformed request")) << log.dump();
}

TEST_F(LocalApiServerTest, ListAndCurrentChannelInTheirForms) {
    const Answer listAnswer = call("GET", kList);
    EXPECT_EQ(200, listAnswer.status);
    EXPECT_EQ("application/json", listAnswer.contentType);
    const Poco::JSON::Object::Ptr object = vela::jsonParse(listAnswer.body);
    ASSERT_FALSE(object.isNull()) << listAnswer.body;
    EXPECT_EQ(1u, object->size()); // no version
    const Poco::JSON::Array::Ptr channels = object->getArray("channels");
    ASSERT_EQ(4u, channels->size());
    EXPECT_EQ("Beta", channels->getObject(1)->getValue<std::string>("name"));
    // Indent 4, keys sorted.
    EXPECT_EQ(0u, listAnswer.body.find("{\n    \"channels\": [\n        {\n            \"fallbackUrl\": \"\",\n"
                                       "            \"id\": \"A\",\n"))
        << listAnswer.body;

    // No channel is selected when a test begins, so one is chosen before the current channel is
    // read.
    ASSERT_EQ(200, put(R"({"id": "B"})").status);
    const Answer current = call("GET", kCurrent);
    EXPECT_EQ(200, current.status);
    EXPECT_EQ("{\n    \"fallbackUrl\": \"" + kDeadHttp + "c\",\n    \"id\": \"B\",\n    \"mainUrl\": \"" + kDeadHttp +
                  "b\",\n    \"name\": \"Beta\"\n}",
              current.body);
}

TEST_F(LocalApiServerTest, EmptyListAnswersAnEmptyArray) {
    g_channelList->replaceAll(3, {});
    const Answer answer = call("GET", kList);
    EXPECT_EQ(200, answer.status);
    const Poco::JSON::Object::Ptr object = vela::jsonParse(answer.body);
    ASSERT_FALSE(object.isNull()) << answer.body;
    // getArray() gives a null pointer when the key is missing or holds no array. The check tells
    // an empty array from both and guards the size() call below.
    ASSERT_FALSE(object->getArray("channels").isNull()) << answer.body;
    EXPECT_EQ(0u, object->getArray("channels")->size());
}

TEST_F(LocalApiServerTest, PutSelectsTheListsChannel) {
    // The rows run in order against one player, so a 404 row expects the channel of the row before
    // it to stay. A numeric id matches the string with the same digits, and letter case counts in
    // ids.
    static const struct {
        const char* body;
        int status;
        const char* current;
        const char* name;
    } cases[] = {
        {R"({"id": "B"})", 200, "B", "Beta"},
        {R"({"id": 7})", 200, "7", "Seven"},
        {R"({"id": "A", "extra": [1]})", 200, "A", "Alpha"}, // the first of two
        {R"({"id": "B"})", 200, "B", "Beta"},
        {R"({"id": "Z"})", 404, "B", "Beta"},
        {R"({"id": "b"})", 404, "B", "Beta"},
        {R"({"id": "B"})", 200, "B", "Beta"}, // the same again still switches
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = put(c.body);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ("", answer.body);
        // Asks the player itself, so a 200 without a real switch would fail here.
        const Channel current = PlayerControlUse()->getCurrentChannel();
        EXPECT_EQ(c.current, current.id);
        EXPECT_EQ(c.name, current.name);
    }
    EXPECT_EQ(0, log.count("malformed request")) << log.dump();
    // Five rows answer 200 and each requests one report, including the last, which selects the
    // channel that is already current. The two 404 rows add none.
    EXPECT_EQ(5, log.count("CHANNEL_CHANGED report requested: chId=")) << log.dump();
}

TEST_F(LocalApiServerTest, UnusableBodiesAnswerBadRequest) {
    // The limit is 65536 bytes for the whole body, not for the padding. In the "just above" row 20
    // bytes stand before the padding and 2 after it, so 65536 + 22 = 65558 bytes are sent.
    static const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "id=B"},
        {"array", R"(["B"])"},
        {"no id", R"({"name": "B"})"},
        {"id null", R"({"id": null})"},
        {"id an object", R"({"id": {"x": "B"}})"},
        {"id an array", R"({"id": ["B"]})"},
        {"just above 64 KiB", R"({"id": "B", "pad": ")" + std::string(64 * 1024, 'x') + "\"}"},
        {"100 KiB", R"({"id": "B", "pad": ")" + std::string(100 * 1024, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the count of 1 below belongs to this body alone.
        log.clear();
        EXPECT_EQ("HTTP/1.1 400 Bad Request", rawPut(c.body));
        EXPECT_EQ(1, log.count("malformed request. exception was '", Poco::Message::PRIO_ERROR)) << log.dump();
        EXPECT_EQ("", PlayerControlUse()->getCurrentChannel().id);
    }
}

// A list file written by other hands may hold a channel that cannot be stored.
TEST_F(LocalApiServerTest, ChannelWithAControlCharacterIsRefused) {
    // Inside the raw string, \r\n are JSON escapes, so the parsed URL holds a real carriage return
    // and line feed. The reload still lists the channel; it is the PUT that refuses it, before the
    // player switches.
    root.writeFile(
        "/mnt/data/conf/channel_list.json",
        R"({"version": 4, "channels": [{"id": "N", "name": "N", "mainUrl": "http://x/\r\nX: y", "fallbackUrl": ""}]})");
    g_channelList->reloadFromPersistency();
    EXPECT_EQ(400, put(R"({"id": "N"})").status);
    EXPECT_EQ(1, log.count("malformed request. exception was 'invalid channel: control character in mainUrl'"))
        << log.dump();
    EXPECT_EQ("", PlayerControlUse()->getCurrentChannel().id);
}

// Without a length the body is counted as it arrives.
TEST_F(LocalApiServerTest, ChunkedBodyAboveTheLimitIsRefused) {
    Poco::Net::HTTPClientSession session("127.0.0.1", server->port());
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request("PUT", kCurrent, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setChunkedTransferEncoding(true);
    std::ostream& out = session.sendRequest(request);
    const std::string block(4096, ' ');
    // 16 blocks of 4096 bytes make exactly 65536, which is still within the limit; the 17th brings
    // the body to 69632. The loop ends early when the stream fails because the server has closed.
    for (int i = 0; i < 17 && out; ++i) {
        out << block;
    }
    out.flush();
    Poco::Net::HTTPResponse response;
    try {
        session.receiveResponse(response);
        EXPECT_EQ(400, response.getStatus());
    } catch (const Poco::Exception&) {
        // The server may close before the client finished sending.
    }
    // The answer may be lost when the server closes early, so the log is what proves the refusal.
    // It is polled because the entry may be written after the client has seen the connection end.
    EXPECT_TRUE(vela::test::eventually([&] { return log.contains("larger than 65536 bytes"); }, 5s)) << log.dump();
}

TEST_F(LocalApiServerTest, FailedStoreAnswersBadRequestButSwitches) {
    // Creating a file below that path turns current_channel.json into a directory, so the channel
    // cannot be stored under this name.
    root.writeFile("/mnt/data/conf/current_channel.json/blocker", "");
    EXPECT_EQ(400, put(R"({"id": "B"})").status);
    EXPECT_EQ(1, log.count("malformed request. exception was 'failed to store current channel: ")) << log.dump();
    // The switch is kept although storing failed, so a 400 does not always mean that the old
    // channel still plays.
    EXPECT_EQ("B", PlayerControlUse()->getCurrentChannel().id);
}

TEST_F(LocalApiServerTest, StalledBodyDoesNotHoldOtherRequests) {
    // 20 bytes are announced and 5 sent, so the handler of this request waits for the other 15.
    auto stalled = startPut(20);
    stalled->sendBytes("{\"id\"", 5);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(200, call("GET", "/version").status);
        EXPECT_EQ(404, put(R"({"id": "Z"})").status);
    }
    // 5 s is also the request time-out, so none of the ten requests can have waited for the
    // stalled one to expire.
    EXPECT_LT(Clock::now() - start, 5s);
}

/// Reads what the server sends until it closes the connection; false when
/// it is still open at `deadline`.
bool closedBy(Poco::Net::StreamSocket& socket, Clock::time_point deadline) {
    char buffer[1024];
    try {
        while (Clock::now() < deadline) {
            // Polls for 20 ms at a time so that receiveBytes() is called only when there is
            // something to read and cannot block past the deadline. A result of 0 is an orderly
            // close; data that arrives is dropped.
            if (socket.poll(Poco::Timespan(20000), Poco::Net::Socket::SELECT_READ) &&
                socket.receiveBytes(buffer, sizeof buffer) <= 0) {
                return true;
            }
        }
    } catch (const Poco::Exception&) {
        return true; // reset
    }
    return false;
}

/// Sends the body of a request on `socket` one byte every `pause`, on a
/// thread of its own, until the server closes the connection or the object
/// goes.
class TricklingBody {
public:
    TricklingBody(std::unique_ptr<Poco::Net::StreamSocket> started, std::chrono::milliseconds pause)
        : socket(std::move(started)),
          sender([this, pause] {
              // The lock is held while a byte is sent and released only in wait_for(), so the
              // destructor can set done only between two bytes. The first byte goes out at once,
              // without a pause.
              std::unique_lock<std::mutex> lock(mutex);
              while (!done) {
                  try {
                      socket->sendBytes(" ", 1);
                  } catch (const Poco::Exception&) {
                      return;
                  }
                  wake.wait_for(lock, pause, [this] { return done; });
              }
          }) {}
    ~TricklingBody() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        // Cuts the current pause short, so the join does not have to wait for the rest of it.
        wake.notify_all();
        sender.join();
    }
    TricklingBody(const TricklingBody&) = delete;
    TricklingBody& operator=(const TricklingBody&) = delete;

    const std::unique_ptr<Poco::Net::StreamSocket> socket;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false; ///< Protected by mutex.
    // Declared last because the thread starts as soon as this member is built and at once uses
    // socket, mutex, wake and done.
    std::thread sender;
};

// However slowly it comes, a head gets the request time-out (5 s) as a whole.
TEST_F(LocalApiServerTest, TricklingHeadIsClosedAtTheRequestTimeout) {
    // Taken before connecting, so the measured time is never shorter than the server's own. The
    // bounds of 4 s and 8 s enclose the time-out of 5 s; a time-out that began anew with each
    // byte, one per second, would not end within them.
    const Clock::time_point opened = Clock::now();
    sonarc::test::TricklingHead trickling(server->port(), 1s);
    EXPECT_TRUE(closedBy(trickling.socket, opened + 8s)) << "open after 8 s";
    EXPECT_GT(Clock::now() - opened, 4s);
    EXPECT_EQ(200, call("GET", "/version").status);
}

// A body gets what is left of the same time-out, however slowly it comes:
// the thread it held is free again, and others are answered meanwhile.
TEST_F(LocalApiServerTest, TricklingBodyIsClosedAtTheRequestTimeout) {
    const Clock::time_point opened = Clock::now();
    // At one byte per second the 100 announced bytes would take well over a minute, so only the
    // time-out can end this request within the 8 s.
    TricklingBody trickling(startPut(100), 1s);
    EXPECT_EQ(200, call("GET", "/version").status);
    EXPECT_TRUE(closedBy(*trickling.socket, opened + 8s)) << "open after 8 s";
    EXPECT_GT(Clock::now() - opened, 4s);
    EXPECT_EQ(200, call("GET", "/version").status);
    EXPECT_EQ("", PlayerControlUse()->getCurrentChannel().id);
}

// The stop ends every connection at once: a silent one, a head and a body
// that trickle in.
TEST_F(LocalApiServerTest, StopClosesEveryConnectionAtOnce) {
    Poco::Net::StreamSocket silent(Poco::Net::SocketAddress("127.0.0.1", server->port()));
    sonarc::test::TricklingHead head(server->port(), 1s);
    auto body = startPut(1000);
    body->sendBytes("{", 1);
    // A connect can return before the server has accepted the connection. Stopping earlier could
    // miss one of the three.
    ASSERT_TRUE(vela::test::eventually([&] { return server->connections() == 3; }, 5s));
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(server->stop());
    EXPECT_LT(Clock::now() - start, 1s);
    for (Poco::Net::StreamSocket* socket : {&silent, &head.socket, body.get()}) {
        EXPECT_TRUE(closedBy(*socket, start + 1s));
    }
}

// Stopping abandons a body that trickles in, and waits for its handler.
TEST_F(LocalApiServerTest, StopEndsATricklingBody) {
    auto trickling = startPut(1000);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        // At most 200 bytes of the 1000 announced are sent, over about 10 s, so the body never
        // completes and the thread ends even if the connection stays open.
        for (int i = 0; i < 200 && !done; ++i) {
            try {
                trickling->sendBytes(" ", 1);
            } catch (const Poco::Exception&) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Gives the handler time to start reading the body, so that the stop meets it in the middle.
    std::this_thread::sleep_for(300ms);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(server->stop());
    // Well below the 5 s request time-out, so it is the stop that ended the body.
    EXPECT_LT(Clock::now() - start, 2s);
    done = true;
    sender.join();
    // No polling is needed: stop() has waited for the handler, so its entry is already in the log.
    EXPECT_EQ(1, log.count("malformed request. exception was 'the server is stopping'")) << log.dump();
    EXPECT_EQ("", PlayerControlUse()->getCurrentChannel().id);
}

} // namespace
