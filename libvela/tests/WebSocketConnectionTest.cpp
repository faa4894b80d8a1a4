// ctest-labels: threads
// ctest-timeout: 300
#include "Eventually.h"
#include "Exception.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "ProxyConfiguration.h"
#include "ReturnCodePrinter.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "TestSelection.h"
#include "WebSocketConnection.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using vela::WebSocketConnection;
using vela::test::eventually;
using Event = WebSocketConnection::Event;

namespace {

// The program runs other files' tests too: only this file's need it.
class SslEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls SetUp once before the first test, after main has begun. The constructor
    // runs earlier, during static initialization, so the choice of whether to bring up TLS is made
    // here.
    void SetUp() override {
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
    // Set in SetUp and read again in TearDown, so that uninitializeSSL runs exactly when
    // initializeSSL did.
    bool ours = false;
};
// Registering from a static initializer puts the environment in place before main runs the tests.
// GoogleTest takes ownership of the pointer, so it must not be deleted here.
const auto* const sslEnvironment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);

/// What the callbacks of one connection received, in order.
class Received {
public:
    // Called on the connection's worker thread while the test thread reads. The bytes are copied
    // into a string by length, so payloads holding NUL bytes stay whole and nothing here refers to
    // the buffer once the callback returns.
    void message(const void* data, unsigned int length) {
        std::lock_guard<std::mutex> lock(mutex);
        messageList.emplace_back(static_cast<const char*>(data), length);
    }
    void event(Event event) {
        std::lock_guard<std::mutex> lock(mutex);
        eventList.push_back(event);
    }
    // Returns a copy made under the lock, so a test can compare or search it while the worker goes
    // on appending.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex);
        return messageList;
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex);
        return eventList;
    }
    // Takes no lock of its own: events() already locks, and std::mutex must not be locked twice by
    // one thread. The counting then runs on the copy.
    int count(Event event) const {
        const auto all = events();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> messageList;
    std::vector<Event> eventList;
};

class WebSocketConnectionTest : public ::testing::Test {
protected:
    // Replaces the server held so far. The new one is started before the assignment destroys the
    // old one, so a test that needs the old one gone first has to reset it itself.
    void startServer(const std::vector<std::string>& arguments) {
        server = vela::test::startWebSocketServer(dir, arguments);
    }

    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(server->port()) + "/device/00:11:22";
    }

    // The constructor already launches the worker, but nothing is dialled until connect().
    // Installing both callbacks in between means that no event is missed. The callbacks capture
    // the fixture, so the client must be gone before the fixture's Received is.
    WebSocketConnection& makeClient(const std::string& uri, int timeoutSec, const std::string& certificate = "",
                                    const std::string& key = "") {
        client = std::make_unique<WebSocketConnection>(uri, certificate, key, timeoutSec);
        client->setMessageCallback([this](const void* data, unsigned int length) { received.message(data, length); });
        client->setEventCallback([this](Event event) { received.event(event); });
        return *client;
    }

    // The count covers the whole test, not one client: after a reconnect, or with a second client,
    // the caller passes 2 to wait for the second CONNECTED. The isConnected() check also rules out
    // a connection that was counted but has been lost since.
    bool connectedWithin(std::chrono::milliseconds timeout, int connections = 1) {
        return eventually([&] { return received.count(Event::CONNECTED) >= connections && client->isConnected(); },
                          timeout);
    }

    int serverConnections() const { return vela::test::webSocketConnections(dir); }
    // The peer logs a connection a moment after our side sees it complete.
    int serverConnectionsAfter(int expected) const {
        // The result of the wait is dropped on purpose and the count read afresh. A missing
        // connection then shows as too low a number and a surplus one as too high, which a plain
        // "at least" would hide.
        eventually([&] { return serverConnections() >= expected; }, 1s);
        return serverConnections();
    }

    bool send(const std::string& text) { return client->sendMessage(text.data(), static_cast<unsigned>(text.size())); }

    // Sends from a thread of their own; returns how many sends failed.
    int sendAllFromAnotherThread(const std::vector<std::string>& texts) {
        std::atomic<int> failures{0};
        // The lambda borrows the texts, the counter and the fixture by reference; that holds
        // because the thread is joined before this method returns.
        std::thread sender([&] {
            for (const std::string& text : texts) {
                if (!send(text)) {
                    ++failures;
                }
            }
        });
        sender.join();
        return failures.load();
    }

    // Frames across the length boundaries of the framing, up to 1 MiB, come
    // back whole from an echoing peer.
    void expectFramesOfEveryLengthEchoed() {
        std::vector<std::string> sent;
        // A WebSocket frame carries lengths up to 125 in its second byte, from 126 to 65535 in two
        // further bytes, and larger ones in eight. The sizes sit on and around these two limits,
        // with 1 << 20 (1048576) well inside the last form.
        for (std::size_t size : {1, 125, 126, 127, 128, 65535, 65536, 65537, 1 << 20}) {
            std::string text(size, 'a');
            for (std::size_t i = 0; i < size; ++i) {
                // The pattern depends on position and size, so shifted, swapped or cut data does
                // not compare equal. For size 125 the first letter is 'a' + 125 % 26 = 'v', the
                // next 'a' + 132 % 26 = 'c'.
                text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
            }
            // ASSERT macros need a function returning void, and a failure leaves this helper but
            // not the test that called it.
            ASSERT_TRUE(send(text)) << size;
            sent.push_back(text);
        }
        EXPECT_TRUE(eventually([&] { return received.messages().size() == sent.size(); }, 3s));
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so a mismatch does not print
        // strings of up to a mebibyte.
        EXPECT_TRUE(received.messages() == sent);
    }

    // Sends 1 MiB frames to a peer that floods PINGs and reads nothing. Until
    // the socket buffers on both sides are full, sends go through; then a
    // send gives up, each within its one timeout (the PONGs the worker is
    // stuck with included), and the destructor does not wait for the peer.
    void expectStalledSendsToEndWithinTheTimeout(std::chrono::seconds timeout) {
        // 256 << 10 is 262144 bytes. With at most 256 rounds the loop offers the peer 64 MiB
        // before it gives up on seeing a refusal.
        const std::string big(256 << 10, 'x');
        bool refused = false;
        for (int i = 0; i < 256 && !refused; ++i) {
            const auto start = std::chrono::steady_clock::now();
            // The first refused send ends the loop. The time limit is checked for that send as
            // well as for the ones that went through.
            refused = !send(big);
            // A send without a deadline never ends here; the slack covers
            // masking and logging the frame under a sanitizer on a busy machine.
            EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 3s) << i;
        }
        // Fails if the buffers took everything, because then no send was ever stalled and the
        // timings above proved nothing.
        EXPECT_TRUE(refused);
        const auto start = std::chrono::steady_clock::now();
        // Destroys the client while the peer still reads nothing, so the time measured includes
        // stopping and joining a worker that may be stuck in a write.
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }

    // Frames of many lengths, each telling its place.
    static std::vector<std::string> numberedMessages(int count) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            // The number shows a lost or reordered message, the dots vary the length. Message 114
            // is 8 + 3 + 114 = 125 bytes long and message 115 is 126, so the run crosses the first
            // length limit of the framing; at 300 the dots start again from none.
            texts.push_back("message " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), '.'));
        }
        return texts;
    }

    // Members are destroyed in reverse order: server, client, received, dir, log. The client's
    // worker can therefore still call into received and write log lines until it has been joined,
    // so received and log must stay declared before client.
    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    Received received;
    std::unique_ptr<WebSocketConnection> client;
    // Stopped before the client goes, so the client's receive ends at once.
    std::unique_ptr<vela::test::PeerProcess> server;
};

TEST_F(WebSocketConnectionTest, ConnectsAndEchoes) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    // Compares the whole list, so a repeated or additional event fails as well as a missing one.
    EXPECT_EQ((std::vector<Event>{Event::CONNECTING, Event::CONNECTED}), received.events());
    EXPECT_EQ(1, serverConnectionsAfter(1));
    // The server writes its log line in its own time after the handshake.
    EXPECT_TRUE(eventually([&] { return server->log().find("connect /device/00:11:22") != std::string::npos; }, 5s))
        << server->log();

    ASSERT_TRUE(send("hello"));
    EXPECT_TRUE(eventually([&] { return received.messages() == std::vector<std::string>{"hello"}; }, 1s));

    // A second connect() on a live connection is refused with an error in the log. The server's
    // count staying at 1 shows that it opened nothing.
    ws.connect();
    EXPECT_EQ(1, log.count("unable to connect. state=CONNECTED", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(1, serverConnectionsAfter(1));
    EXPECT_EQ(1, log.count("Websocket client using URI: 'ws://127.0.0.1:"));
    EXPECT_EQ(1, log.count("launching worker thread...."));
}

// Callbacks run on the worker: what they throw is logged, and the connection
// goes on (a throwing message callback costs a reconnect).
TEST_F(WebSocketConnectionTest, ThrowingCallbacksDoNotEndTheWorker) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.setEventCallback([this](Event event) {
        // Recorded before the throw; otherwise connectedWithin() would never see the CONNECTED
        // event.
        received.event(event);
        if (event == Event::CONNECTING) {
            throw std::runtime_error("connecting refused by the caller");
        }
        // An int does not derive from std::exception, so this takes the worker's path for unknown
        // exceptions, while the runtime_error above takes the one that logs what().
        throw 42;
    });
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    EXPECT_EQ(1,
              log.count("exception in event callback: 'connecting refused by the caller'", Poco::Message::PRIO_ERROR))
        << log.dump();
    // Needs a wait: the event is recorded before the callback throws, so connectedWithin() can
    // return before the worker has logged the exception.
    EXPECT_TRUE(eventually([&] { return log.count("unknown exception in event callback") == 1; }, 1s)) << log.dump();
    ASSERT_TRUE(send("still here"));
    EXPECT_TRUE(eventually([&] { return received.messages() == std::vector<std::string>{"still here"}; }, 1s));

    ws.setEventCallback([this](Event event) { received.event(event); });
    // Replaces the recording callback, so "thrown back" is never stored. The test sees its arrival
    // by the reconnect, which makes the CONNECTED count 2.
    ws.setMessageCallback([](const void*, unsigned int) { throw 42; });
    ASSERT_TRUE(send("thrown back"));
    ASSERT_TRUE(connectedWithin(3s, 2)) << log.dump();
    EXPECT_EQ(1, log.count("unknown exception in event loop", Poco::Message::PRIO_ERROR)) << log.dump();
}

TEST_F(WebSocketConnectionTest, FramesAcrossLengthBoundariesComeBackWhole) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    expectFramesOfEveryLengthEchoed();
}

TEST_F(WebSocketConnectionTest, ServerCloseIsDeliveredThenReconnects) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    // The echo peer treats this text as a request to close the connection, not as something to
    // echo.
    ASSERT_TRUE(send("close"));

    ASSERT_TRUE(eventually([&] { return !received.messages().empty(); }, 2s));
    // The payload of a close frame is delivered like a message: two bytes of status code, high
    // byte first, then the reason. 0x0FA0 is 4000. The literal is split because 'b' is a hex digit
    // and would otherwise be read as part of the \xA0 escape.
    EXPECT_EQ(std::string("\x0F\xA0"
                          "bye"),
              received.messages().front());
    ASSERT_TRUE(connectedWithin(3s, 2)) << log.dump();
    EXPECT_EQ(1, log.count("read error. return=0 flags=0x0. disconnecting...", Poco::Message::PRIO_NOTICE))
        << log.dump();
    // The loss itself raises no event of its own: the callback sees just the next CONNECTING and
    // CONNECTED.
    EXPECT_EQ((std::vector<Event>{Event::CONNECTING, Event::CONNECTED, Event::CONNECTING, Event::CONNECTED}),
              received.events());
    EXPECT_EQ(2, serverConnectionsAfter(2));
    EXPECT_EQ(1, log.count("state changed from CONNECTED to DISCONNECTING"));
    EXPECT_EQ(1, log.count("state changed from DISCONNECTING to IDLE"));
}

TEST_F(WebSocketConnectionTest, SilentServerIsDroppedAfterTheReceiveTimeout) {
    startServer({"silent"});
    WebSocketConnection& ws = makeClient(url(), 2);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    const auto connectedAt = std::chrono::steady_clock::now();
    // A second connection at the server means that the first was given up and replaced. The 4 s
    // leave room for the 2 s receive timeout and the reconnect.
    EXPECT_TRUE(eventually([&] { return serverConnections() == 2; }, 4s)) << log.dump();
    // The clock starts a little after the connection was really made, so the bound lies below the
    // full 2 s timeout. It still fails if the client drops the peer at once.
    EXPECT_GE(std::chrono::steady_clock::now() - connectedAt, 1500ms);
}

TEST_F(WebSocketConnectionTest, AnsweredPingsKeepTheConnection) {
    startServer({"ping", "0.5"});
    WebSocketConnection& ws = makeClient(url(), 2);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    // Two and a half times the 2 s receive timeout. With nothing coming in the connection would
    // have been dropped by now, so it lasts only if PINGs count as received data.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(ws.isConnected());
    EXPECT_EQ(1, serverConnectionsAfter(1)) << server->log();
    EXPECT_EQ(1, received.count(Event::CONNECTED));
    // PINGs are answered, never delivered.
    EXPECT_TRUE(received.messages().empty());
}

TEST_F(WebSocketConnectionTest, EmptyPingIsAnsweredWithAnEmptyPong) {
    startServer({"emptyping"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    // The newlines on both sides demand a log line of just "pong"; a payload logged on the same
    // line would not match.
    EXPECT_TRUE(eventually([&] { return server->log().find("\npong\n") != std::string::npos; }, 2s)) << server->log();
    EXPECT_TRUE(received.messages().empty());
    EXPECT_EQ(1, serverConnectionsAfter(1));
}

TEST_F(WebSocketConnectionTest, PongsNeverInterleaveWithSentFrames) {
    startServer({"ping", "0.01"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    const std::vector<std::string> sent = numberedMessages(1000);
    // The sends come from their own thread while the worker answers PINGs, so two threads write to
    // one socket. If a PONG landed inside a frame, the peer would misread what follows, and the
    // comparison, the connection count or the peer's log would show it.
    EXPECT_EQ(0, sendAllFromAnotherThread(sent));
    EXPECT_TRUE(eventually([&] { return received.messages().size() >= sent.size(); }, 10s));
    EXPECT_TRUE(received.messages() == sent);
    EXPECT_EQ(1, serverConnectionsAfter(1)) << server->log();
    EXPECT_EQ(std::string::npos, server->log().find("Error")) << server->log();
    EXPECT_TRUE(ws.isConnected());
}

TEST_F(WebSocketConnectionTest, EmptyCloseFrameIsIgnoredAndTheLossReconnects) {
    startServer({"emptyclose"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    // Waits for the second connection at the server rather than for a connected state, since the
    // peer ends each connection soon after it is made.
    ASSERT_TRUE(eventually([&] { return serverConnections() >= 2; }, 3s)) << log.dump();
    EXPECT_TRUE(received.messages().empty());
    // At least one, not exactly one: the client may have gone through more than one such
    // connection by the time the log is read.
    EXPECT_GE(log.count("ignoring empty message. flags=0088", Poco::Message::PRIO_NOTICE), 1) << log.dump();
    EXPECT_GE(log.count("read error. return=0 flags=0x0. disconnecting..."), 1);
}

TEST_F(WebSocketConnectionTest, FrameLargerThanTheBufferReconnects) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 5);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    // 2097153 bytes, one more than 2 MiB. The send itself succeeds; it is the echo that does not
    // fit the receive buffer and costs the connection.
    ASSERT_TRUE(send(std::string(2 * 1024 * 1024 + 1, 'x')));
    ASSERT_TRUE(connectedWithin(5s, 2)) << log.dump();
    EXPECT_EQ(1, log.count("exception in event loop: code=", Poco::Message::PRIO_ERROR)) << log.dump();
    EXPECT_TRUE(received.messages().empty());
    // The new connection must be usable, and this is the first message delivered in the test, so a
    // size of 1 also shows that no piece of the large frame came through.
    ASSERT_TRUE(send("small again"));
    EXPECT_TRUE(eventually([&] { return received.messages().size() == 1; }, 1s));
}

TEST_F(WebSocketConnectionTest, RestartDropsAndReconnects) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 1);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    EXPECT_EQ(vela::ReturnCode::OK, ws.restart());
    // Takes effect when the current receive returns (at the latest after 1 s).
    ASSERT_TRUE(connectedWithin(3s, 2)) << log.dump();
    EXPECT_EQ(2, serverConnectionsAfter(2));
}

TEST_F(WebSocketConnectionTest, CallsBeforeConnectingAreRefusedQuietly) {
    startServer({"echo"});
    WebSocketConnection& ws = makeClient(url(), 5);
    // The worker logs its start in its own time. Waiting for that line before clearing keeps it
    // from turning up later and failing the check for an empty log.
    ASSERT_TRUE(eventually([&] { return log.contains("worker thread started..."); }, 1s));
    log.clear();
    EXPECT_EQ(vela::ReturnCode::E_BADSTATE, ws.restart());
    EXPECT_FALSE(send("too early"));
    EXPECT_FALSE(ws.isConnected());
    // Gives the worker time to act on the refused calls, so that the checks for no log line, no
    // event and no connection mean something.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log.texts("websocket").empty()) << log.dump();
    EXPECT_TRUE(received.events().empty());
    EXPECT_EQ(0, serverConnections());
}

TEST_F(WebSocketConnectionTest, ConnectedClientIsDestroyedWithinTheReceiveTimeout) {
    startServer({"silent"});
    WebSocketConnection& ws = makeClient(url(), 2);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    // One second more than the 2 s receive timeout, because the worker may have to sit out a
    // receive that has just begun.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(1, log.count("worker thread bailing out..."));
    EXPECT_EQ(2, log.count("disconnecting...")) << log.dump();
}

// A peer that accepts and never answers the upgrade holds only the worker,
// for the connection's own timeout (0 meaning the default, not "for ever").
TEST_F(WebSocketConnectionTest, UnansweredHandshakeBlocksNoCall) {
    startServer({"noupgrade"});
    for (const int timeoutSec : {0, 1}) {
        SCOPED_TRACE(timeoutSec);
        log.clear();
        // Events add up over both rounds of the loop, so each round waits for the count to rise
        // above what it was before its own connect().
        const int connecting = received.count(Event::CONNECTING);
        WebSocketConnection& ws = makeClient(url(), timeoutSec);
        ws.connect();
        ASSERT_TRUE(eventually([&] { return received.count(Event::CONNECTING) > connecting; }, 1s));
        std::this_thread::sleep_for(300ms); // the worker waits for the answer now

        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(send("while connecting"));
        ws.connect();
        EXPECT_EQ(vela::ReturnCode::OK.code, ws.restart().code);
        // One limit for the three calls together, far below the connection's timeout: none of them
        // may wait for the worker or for a lock it holds during the handshake.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
        // Checked for the 1 s timeout alone; with 0 the default applies, and the test does not
        // wait for that to run out.
        if (timeoutSec == 1) {
            EXPECT_TRUE(eventually([&] { return log.count("exception connecting: ") > 0; }, 2s)) << log.dump();
        }
        start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

// Servers name themselves past ASCII, in UTF-8 or Latin-1: every byte of the
// upgrade's head is data (0xFF too, the end of the stream to a signed char),
// and a frame that came in the same packet as the head is not lost.
TEST_F(WebSocketConnectionTest, HandshakeHeadWithBytesPastAscii) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"ASCII", "Cafe Creme"},
        {"UTF-8", "Caf\xC3\xA9 Cr\xC3\xA8me"},
        {"Latin-1", "Caf\xE9 Cr\xE8me \xFF"},
    };
    int connected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex;
        for (const char byte : std::string(c.text)) {
            // The cast to unsigned char comes first because char may be signed: 0xE9 would
            // otherwise widen to ffffffe9 instead of giving "e9". The second cast is for
            // Poco::format, which checks the argument's type against the specifier.
            hex += Poco::format("%02x", static_cast<unsigned>(static_cast<unsigned char>(byte)));
        }
        startServer({"rawhead", hex});
        WebSocketConnection& ws = makeClient(url(), 5);
        ws.connect();
        // Received keeps its counts across the clients, so the first case waits for one CONNECTED,
        // the second for two and the third for three.
        ASSERT_TRUE(connectedWithin(3s, ++connected)) << log.dump();
        EXPECT_TRUE(eventually([&] { return received.messages().size() == static_cast<std::size_t>(connected); }, 2s));
        EXPECT_EQ("hello", received.messages().back());
        // The server goes first so that the client's receive ends at once, the same order as in
        // the fixture's destruction.
        server.reset();
        client.reset();
    }
}

TEST_F(WebSocketConnectionTest, PeerThatStopsReadingBlocksNoCallForLong) {
    startServer({"pingflood"});
    WebSocketConnection& ws = makeClient(url(), 2);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    expectStalledSendsToEndWithinTheTimeout(2s);
}

// A peer whose accept queue is full never completes the TCP connect: the
// destructor does not wait for the connect's timeout, over TCP or TLS.
TEST_F(WebSocketConnectionTest, DestructorDoesNotWaitForAConnectThatNeverCompletes) {
    startServer({"queuefull"});
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        const int connecting = received.count(Event::CONNECTING);
        // The 60 s timeout is far above the 2 s allowed below, so a destructor that waited for the
        // connect to give up would be noticed.
        WebSocketConnection& ws = makeClient(url(scheme), 60);
        ws.connect();
        ASSERT_TRUE(eventually([&] { return received.count(Event::CONNECTING) > connecting; }, 1s));
        std::this_thread::sleep_for(500ms); // the worker waits in the connect now
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(0, received.count(Event::CONNECTED));
    }
}

// A send cut short by its timeout leaves a part of a frame on the wire: the
// next frame must go out on a new connection, not after it.
TEST_F(WebSocketConnectionTest, SendCutShortStartsANewConnection) {
    startServer({"stallfirst"});
    WebSocketConnection& ws = makeClient(url(), 2);
    ws.connect();
    ASSERT_TRUE(connectedWithin(2s)) << log.dump();
    // 32 << 20 is 33554432 bytes in one frame, meant to be more than the socket buffers take while
    // the peer is not reading, so the send stops partway when its timeout runs out.
    EXPECT_FALSE(send(std::string(32 << 20, 'x')));
    ASSERT_TRUE(connectedWithin(5s, 2)) << log.dump();
    EXPECT_TRUE(send("after"));
    EXPECT_TRUE(eventually(
        [&] {
            const auto all = received.messages();
            return std::find(all.begin(), all.end(), "after") != all.end();
        },
        2s));
}

TEST(WebSocketConnectionBadInputTest, RefusedUrisStartNoWorker) {
    vela::test::LogCapture log;
    // A control character would end the upgrade request's line early.
    for (const char* uri : {"ftp://127.0.0.1/x", "ws:///path", "127.0.0.1:80", "", "ws://[::1",
                            "ws://127.0.0.1:1/p?a=1\r\nX-Injected: t4", "ws://127.0.0.1:1/p\r\nX-Injected: t4",
                            "ws://127.0.0.1\r\nX-Injected:1/p", "ws://127.0.0.1:1/p?a\tb"}) {
        SCOPED_TRACE(uri);
        // The constructor itself must throw, so a bad URI is reported to the caller and not later
        // by the worker. The list covers a foreign scheme, an absent host or scheme, an empty
        // string, an unclosed IPv6 bracket, and control characters in host, path and query.
        EXPECT_THROW(WebSocketConnection(uri, "", "", 5), vela::InvalidArgumentsException);
    }
    EXPECT_EQ(0, log.count("launching worker thread")) << log.dump();
}

TEST(WebSocketConnectionBadInputTest, UnreadableCertificateThrowsTheTlsError) {
    // The certificate files are loaded during construction for wss, so the error comes before any
    // connect() and as Poco's own exception type.
    EXPECT_THROW(WebSocketConnection("wss://127.0.0.1:1/", "/nonexistent/cert.pem", "/nonexistent/key.pem", 5),
                 Poco::Exception);
    // Plain connections do not load certificates.
    EXPECT_NO_THROW(WebSocketConnection("ws://127.0.0.1:1/", "/nonexistent/cert.pem", "/nonexistent/key.pem", 5));
}

// Runs the plain fixture's helpers against a TLS server. The certificates are written first
// because the server's arguments are their paths. The server also gets the CA certificate, and a
// client without a certificate of its own does not get connected.
class WebSocketTlsTest : public WebSocketConnectionTest {
protected:
    void SetUp() override {
        certs = std::make_unique<vela::test::TestCertificates>(dir.path());
        startServer({"echo", "--tls", certs->serverCertificate, certs->serverKey, certs->caCertificate});
    }

    std::unique_ptr<vela::test::TestCertificates> certs;
};

TEST_F(WebSocketTlsTest, ConnectsWithAClientCertificate) {
    WebSocketConnection& ws = makeClient(url("wss"), 5, certs->clientCertificate, certs->clientKey);
    ws.connect();
    ASSERT_TRUE(connectedWithin(3s)) << log.dump() << server->log();
    ASSERT_TRUE(send("secret hello"));
    EXPECT_TRUE(eventually([&] { return received.messages() == std::vector<std::string>{"secret hello"}; }, 1s));
}

// TLS allows no read beside a write on one connection: the echoes come in
// while the sends go out, then the silent peer is dropped after the receive
// timeout, and a client waiting for data goes at once.
TEST_F(WebSocketTlsTest, EchoesComeInWhileSendsGoOutAndSilenceStillTimesOut) {
    WebSocketConnection& ws = makeClient(url("wss"), 2, certs->clientCertificate, certs->clientKey);
    ws.connect();
    ASSERT_TRUE(connectedWithin(3s)) << log.dump() << server->log();
    const std::vector<std::string> sent = numberedMessages(1000);
    EXPECT_EQ(0, sendAllFromAnotherThread(sent));
    EXPECT_TRUE(eventually([&] { return received.messages().size() >= sent.size(); }, 10s));
    // Taken once the last echo has been seen, slightly after it arrived, hence a lower bound of
    // 1500 ms for a 2 s timeout.
    const auto lastEcho = std::chrono::steady_clock::now();
    EXPECT_TRUE(received.messages() == sent);
    EXPECT_EQ(1, serverConnections()) << server->log();

    EXPECT_TRUE(eventually([&] { return serverConnections() == 2; }, 4s)) << log.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - lastEcho, 1500ms);
    ASSERT_TRUE(connectedWithin(3s, 2)) << log.dump();
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    // Below the 2 s receive timeout, so a destructor that sat out the whole receive on the idle
    // connection would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(0, log.count("exception in event loop")) << log.dump();
}

TEST_F(WebSocketTlsTest, FramesAcrossLengthBoundariesComeBackWhole) {
    WebSocketConnection& ws = makeClient(url("wss"), 5, certs->clientCertificate, certs->clientKey);
    ws.connect();
    ASSERT_TRUE(connectedWithin(3s)) << log.dump() << server->log();
    expectFramesOfEveryLengthEchoed();
}

TEST_F(WebSocketTlsTest, PeerThatStopsReadingBlocksNoCallForLong) {
    // SetUp has already started an echo server. It is ended before the flooding one starts, so the
    // two never run side by side on the same directory.
    server.reset();
    startServer({"pingflood", "--tls", certs->serverCertificate, certs->serverKey, certs->caCertificate});
    WebSocketConnection& ws = makeClient(url("wss"), 2, certs->clientCertificate, certs->clientKey);
    ws.connect();
    ASSERT_TRUE(connectedWithin(3s)) << log.dump() << server->log();
    expectStalledSendsToEndWithinTheTimeout(2s);
}

TEST_F(WebSocketTlsTest, WithoutAClientCertificateTheAttemptFailsAndIsLogged) {
    WebSocketConnection& ws = makeClient(url("wss"), 5);
    ws.connect();
    EXPECT_TRUE(eventually([&] { return log.count("exception connecting: ") > 0; }, 3s)) << log.dump();
    EXPECT_FALSE(ws.isConnected());
    EXPECT_EQ(0, received.count(Event::CONNECTED));
    // Still one: a failed attempt does not raise CONNECTING again before the next try, and the
    // state stays CONNECTING in between.
    EXPECT_EQ(1, received.count(Event::CONNECTING));

    // Waiting to retry: still CONNECTING.
    ws.connect();
    EXPECT_EQ(1, log.count("unable to connect. state=CONNECTING", Poco::Message::PRIO_ERROR)) << log.dump();
    // Accepted while waiting to retry, unlike before the first connect(), where restart() returns
    // E_BADSTATE.
    EXPECT_EQ(vela::ReturnCode::OK, ws.restart());
}

class WebSocketProxyTest : public WebSocketTlsTest {
protected:
    void SetUp() override {
        WebSocketTlsTest::SetUp();
        proxy = vela::test::startTinyproxy(dir);
    }
    // The proxy setting is global to the process, so it is cleared even after a failed test; left
    // in place, it would apply to the connections of later tests.
    void TearDown() override { vela::ProxyConfiguration::clearGlobalHttpProxy(); }

    bool proxied() const {
        const std::string proxyLog = vela::test::readTextFile(vela::test::tinyproxyLogPath(dir.path()));
        return proxyLog.find("): CONNECT 127.0.0.1:" + std::to_string(server->port())) != std::string::npos;
    }

    bool connectsTo(const std::string& uri) {
        // Drops the previous client before the count is taken, so that a late CONNECTED from it
        // cannot pass for the new one's.
        client.reset();
        WebSocketConnection& ws = makeClient(uri, 1, certs->clientCertificate, certs->clientKey);
        const int before = received.count(Event::CONNECTED);
        ws.connect();
        // The client's timeout is 1 s, so one stalled attempt can fail and be followed by another
        // within the 3 s.
        return eventually([&] { return received.count(Event::CONNECTED) > before; }, 3s);
    }

    std::unique_ptr<vela::test::PeerProcess> proxy;
};

TEST_F(WebSocketProxyTest, GoesThroughTheProxyUnlessBypassed) {
    vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(), "localhost", "", "");

    ASSERT_TRUE(connectsTo(url("wss", "localhost"))) << log.dump();
    EXPECT_FALSE(proxied());

    // The proxied connection has to come second: proxied() searches the whole log, so once it has
    // found the tunnel it stays true for the rest of the test.
    ASSERT_TRUE(connectsTo(url("wss"))) << log.dump();
    EXPECT_TRUE(eventually([&] { return proxied(); }, 1s))
        << vela::test::readTextFile(vela::test::tinyproxyLogPath(dir.path()));
}

TEST_F(WebSocketProxyTest, ClearedProxyConnectsDirectly) {
    vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(), "", "", "");
    vela::ProxyConfiguration::clearGlobalHttpProxy();
    proxy->stop(); // a proxied attempt would now fail
    ASSERT_TRUE(connectsTo(url("wss"))) << log.dump();
    EXPECT_FALSE(proxied());
}

} // namespace
