#include "WebSocketConnection.h"

#include "DeadlineMutex.h"
#include "ErrorRepeatCounter.h"
#include "Exception.h"
#include "NameLookup.h"
#include "ProxyConfiguration.h"
#include "QuotedText.h"
#include "UrlText.h"
#include "WebSocketHandshake.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Error.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>

#include <openssl/err.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace vela {

namespace {

constexpr std::size_t RECEIVE_BUFFER_SIZE = 2 * 1024 * 1024;
constexpr int SOCKET_RECEIVE_BUFFER_SIZE = 65536;
constexpr int KEEP_ALIVE_TIMEOUT_SEC = 5;
constexpr auto IDLE_POLL = std::chrono::milliseconds(100);
constexpr auto RETRY_STEP = std::chrono::milliseconds(500);
constexpr int RETRY_STEPS = 61;
// What the device's portal connection uses; a timeout of 0 must not mean "for ever".
constexpr int DEFAULT_TIMEOUT_SEC = 20;

// The network library's own wait for a TLS socket that takes no more bytes:
// short, so that the wait under the caller's deadline takes over.
constexpr int TLS_SEND_WAIT_MICROSECONDS = 1000;

constexpr int OPCODE_MASK = Poco::Net::WebSocket::FRAME_OP_BITMASK;
constexpr int OPCODE_PING = Poco::Net::WebSocket::FRAME_OP_PING;
constexpr int OPCODE_PONG = Poco::Net::WebSocket::FRAME_OP_PONG;

using State = WebSocketConnection::State;
using Event = WebSocketConnection::Event;
using Clock = std::chrono::steady_clock;

const char* stateName(State state) {
    switch (state) {
    case State::NOT_STARTED:
        return "NOT_STARTED";
    case State::IDLE:
        return "IDLE";
    case State::CONNECTING:
        return "CONNECTING";
    case State::CONNECTED:
        return "CONNECTED";
    case State::DISCONNECTING:
        return "DISCONNECTING";
    }
    return "????";
}

bool isSecureScheme(const std::string& scheme) {
    return scheme == "wss" || scheme == "https";
}

Poco::URI parseUri(const std::string& text) {
    if (hasControlCharacter(text)) {
        throw InvalidArgumentsException(
            Poco::format("invalid websocket URI '%s': control character", quotedText(text)));
    }
    Poco::URI uri;
    try {
        uri = Poco::URI(text);
    } catch (const Poco::Exception& e) {
        throw InvalidArgumentsException(Poco::format("invalid websocket URI '%s': %s", text, e.displayText()));
    }
    // Not normalised: the portal's path is used as given ("…/" + MAC keeps its "//").
    const std::string& scheme = uri.getScheme();
    if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
        throw InvalidArgumentsException(Poco::format("unsupported websocket URI scheme '%s'", scheme));
    }
    if (uri.getHost().empty()) {
        throw InvalidArgumentsException(Poco::format("websocket URI without host: '%s'", text));
    }
    return uri;
}

using OnStart = std::function<void(const Poco::Net::StreamSocket&)>;

// A plain session whose socket exists before its connect starts, so that
// another thread can wake a connect or handshake the peer never completes.
// Its host, or its proxy's, is an address looked up beforehand: the network
// library would look a name up where nothing can wake it.
class WakeablePlainSession : public Poco::Net::HTTPClientSession {
public:
    WakeablePlainSession(OnStart onStart, const std::string& host, Poco::UInt16 port)
        : HTTPClientSession(host, port),
          onStart(std::move(onStart)) {}

    /// Whether the TCP connect succeeded: a later failure is the peer's, not the address's.
    bool reached() const { return connected; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        attachSocket(Poco::Net::StreamSocket(address.family()));
        onStart(socket());
        HTTPClientSession::connect(address);
        connected = true;
    }

private:
    OnStart onStart;
    bool connected = false;
};

// The same over TLS: the TCP connect and the TLS handshake are made here on
// a socket shown before they start (through a proxy's tunnel the socket
// shows once the tunnel stands). Keeps the TLS socket for our frames.
// `serverName` is the name the TLS handshake gives the server, whatever
// address the session's host is.
class WakeableSecureSession : public Poco::Net::HTTPSClientSession {
public:
    WakeableSecureSession(OnStart onStart, const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context,
                          std::string serverName)
        : HTTPSClientSession(host, port, context),
          onStart(std::move(onStart)),
          context(context),
          serverName(std::move(serverName)) {}

    const Poco::Net::StreamSocket& tlsSocket() const { return connected; }
    bool reached() const { return tcpConnected; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        if (!getProxyHost().empty() && !bypassProxy()) {
            HTTPSClientSession::connect(address);
            onStart(socket());
        } else {
            Poco::Net::StreamSocket tcp(address.family());
            onStart(tcp);
            tcp.connect(address, getTimeout());
            tcpConnected = true;
            // The handshake waits as long as the connect may.
            tcp.setReceiveTimeout(getTimeout());
            tcp.setSendTimeout(getTimeout());
            attachSocket(Poco::Net::SecureStreamSocket::attach(tcp, serverName, context));
            socket().setNoDelay(true);
        }
        connected = socket();
    }

private:
    OnStart onStart;
    Poco::Net::Context::Ptr context;
    const std::string serverName;
    Poco::Net::StreamSocket connected;
    bool tcpConnected = false;
};

// One connection: the websocket reads the frames, we write them ourselves
// (on the TLS socket when there is one) so that a write has a deadline.
struct Connection {
    Poco::Net::WebSocket webSocket;
    Poco::Net::StreamSocket tlsSocket; ///< unused on a plain connection
    bool secure = false;
    // A frame that did not go out whole: no frame may follow it (and TLS
    // takes no other write before the cut one). Protected by frameMutex.
    bool cutShort = false;
};

// A client's frame: flags (FIN and opcode), length, a masking key and the
// payload masked with it.
std::vector<char> encodeFrame(int flags, const void* payload, std::size_t length, std::uint32_t maskKey) {
    std::vector<char> frame;
    frame.reserve(length + 14);
    frame.push_back(static_cast<char>(flags & 0xff));
    constexpr unsigned MASKED = 0x80;
    if (length < 126) {
        frame.push_back(static_cast<char>(MASKED | length));
    } else if (length <= 0xffff) {
        frame.push_back(static_cast<char>(MASKED | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length));
    } else {
        frame.push_back(static_cast<char>(MASKED | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>(static_cast<std::uint64_t>(length) >> shift));
        }
    }
    const char mask[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                          static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
    frame.insert(frame.end(), mask, mask + 4);
    const std::size_t start = frame.size();
    frame.resize(start + length);
    const char* bytes = static_cast<const char*>(payload);
    for (std::size_t i = 0; i < length; ++i) {
        frame[start + i] = static_cast<char>(bytes[i] ^ mask[i % 4]);
    }
    return frame;
}

// Waits until `fd` takes bytes again; Poco::TimeoutException at `deadline`.
void waitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw Poco::TimeoutException("frame not sent in time");
        }
        pollfd writable{fd, POLLOUT, 0};
        const int rc = ::poll(&writable, 1, static_cast<int>(left.count()));
        if (rc > 0) {
            return; // writable, or an error the next write reports
        }
        if (rc < 0 && errno != EINTR) {
            throw Poco::Net::NetException(Poco::Error::getMessage(errno), errno);
        }
    }
}

void writePlain(int fd, const std::vector<char>& frame, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw Poco::Net::NetException(Poco::Error::getMessage(errno), errno);
        } else {
            waitWritable(fd, deadline);
        }
    }
}

// Makes a descriptor non-blocking for a scope: a TLS write then never waits
// inside the TLS library, and the wait below keeps the caller's deadline.
// The network library's socket object still takes it for blocking.
class NonBlockingScope {
public:
    explicit NonBlockingScope(int fd) : fd(fd), flags(::fcntl(fd, F_GETFL)) {
        if (flags >= 0) {
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    ~NonBlockingScope() {
        if (flags >= 0) {
            ::fcntl(fd, F_SETFL, flags);
        }
    }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    const int fd;
    const int flags;
};

// A TLS write that cannot go on gives up (after TLS_SEND_WAIT_MICROSECONDS)
// and is repeated with the same bytes, as TLS asks. Only under frameMutex,
// which also keeps the TLS reads away while the descriptor is non-blocking.
void writeSecure(Poco::Net::StreamSocket& tls, const std::vector<char>& frame, Clock::time_point deadline) {
    constexpr std::size_t LARGEST_WRITE = 1 << 30;
    const int fd = tls.impl()->sockfd();
    NonBlockingScope nonBlocking(fd);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        int n = 0;
        try {
            // Errors left from other calls on this thread would be taken for this one's.
            ERR_clear_error();
            n = tls.sendBytes(frame.data() + sent, static_cast<int>(std::min(frame.size() - sent, LARGEST_WRITE)));
        } catch (const Poco::TimeoutException&) {
            n = 0;
        }
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            waitWritable(fd, deadline);
        }
    }
}

// Wakes every thread blocked on the socket of `fd`. On the descriptor, not
// through the socket object: a TLS shutdown would touch the TLS state that
// the blocked thread is using.
void wake(int fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

class WebSocketConnection::Impl {
public:
    Impl(const std::string& uriText, const std::string& certificateFile, const std::string& privateKeyFile,
         int timeoutSec);
    ~Impl();

    void connect();
    ReturnCode restart();
    bool isConnected() const { return state == State::CONNECTED; }
    bool sendMessage(const void* data, unsigned int length);
    void setMessageCallback(std::function<void(const void*, unsigned int)> callback);
    void setEventCallback(std::function<void(Event)> callback);

private:
    void run();
    void reportStateChange(State from, State to);
    void callEventCallback(const std::function<void(Event)>& callback, Event event);
    void doConnect();
    bool goesDirect() const;
    std::shared_ptr<Connection> connectToAnyAddress(Poco::Net::HTTPResponse& response);
    // To `address` (the host's when `direct`, else the proxy's).
    std::shared_ptr<Connection> createSecureSocket(Poco::Net::HTTPResponse& response, bool direct,
                                                   const std::string& address, bool& reached);
    std::shared_ptr<Connection> createPlainSocket(Poco::Net::HTTPResponse& response, bool direct,
                                                  const std::string& address, bool& reached);
    Poco::Net::WebSocket handshake(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPResponse& response,
                                   bool direct, const std::string& address);
    void showConnectingSocket(const Poco::Net::StreamSocket& connecting);
    void forgetConnectingSocket();
    void reportConnectError(const std::string& text, int code, bool isPocoException);
    void processEvents();
    int receiveFrame(int& flags);
    void sendPong(int flags, int length);
    // Under frameMutex: all of one frame by `deadline`, or an exception.
    void writeFrame(Connection& connection, int flags, const void* payload, std::size_t length,
                    Clock::time_point deadline);
    void setState(State newState);
    void disconnect();

    Poco::Logger& logger;
    Poco::URI uri;
    std::string certificateFile;
    std::string privateKeyFile;
    Poco::Net::Context::Ptr tlsContext;
    std::atomic<bool> stopRequested{false};
    // The host's or proxy's lookup of an attempt; the destructor cuts it.
    NameLookup lookup;
    // Written only by the worker; large frames must not live on its stack.
    // Left uninitialised: only the pages a frame fills become resident.
    std::unique_ptr<char[]> receiveBuffer;
    std::function<void(const void*, unsigned int)> messageCallback; // Protected by mutex.
    mutable std::mutex mutex;
    std::function<void(Event)> eventCallback; // Protected by mutex.
    ErrorRepeatCounter connectErrors;         // Used by the worker only.
    const int timeoutSec;                     // connect, handshake, each send and receive
    // Replaced only by the worker under mutex; other threads take a reference
    // under mutex, only while CONNECTED, and send through it outside mutex.
    std::shared_ptr<Connection> socket;
    // A duplicate descriptor of the socket of a connection attempt under way,
    // for the destructor to wake it; ours, so it cannot be closed and reused
    // under us. Protected by mutex.
    int connectingFd = -1;
    // Serialises frames on the socket (sendMessage and PONGs): two must never
    // interleave. On a TLS connection it serialises the receives too: OpenSSL
    // allows no read beside a write on one connection. Never taken together
    // with mutex. A sender waits for it no longer than its own deadline.
    DeadlineMutex frameMutex;
    std::random_device maskKeys; // Protected by frameMutex.
    std::atomic<State> state{State::NOT_STARTED};
    std::thread worker;
};

WebSocketConnection::Impl::Impl(const std::string& uriText, const std::string& certificateFile,
                                const std::string& privateKeyFile, int timeoutSec)
    : logger(Poco::Logger::get("websocket")),
      uri(parseUri(uriText)),
      certificateFile(certificateFile),
      privateKeyFile(privateKeyFile),
      receiveBuffer(new char[RECEIVE_BUFFER_SIZE]),
      timeoutSec(timeoutSec > 0 ? timeoutSec : DEFAULT_TIMEOUT_SEC) {
    poco_information_f1(logger, "Websocket client using URI: '%s'", quotedText(uri.toString()));
    if (isSecureScheme(uri.getScheme())) {
        poco_information(logger, "creating TLS context...");
        tlsContext =
            new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, privateKeyFile, certificateFile, "",
                                   Poco::Net::Context::VERIFY_NONE, 9, true, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    }
    poco_information(logger, "launching worker thread....");
    worker = std::thread([this] { run(); });
}

WebSocketConnection::Impl::~Impl() {
    poco_information(logger, "stopping worker...");
    {
        // Under mutex, so an attempt that ends now either sees the request or
        // has its socket woken here.
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
        wake(connectingFd);
        if (socket) {
            wake(socket->webSocket.impl()->sockfd());
        }
    }
    lookup.cut();
    worker.join();
    poco_information(logger, "disconnecting...");
    disconnect();
}

void WebSocketConnection::Impl::connect() {
    std::lock_guard<std::mutex> lock(mutex);
    const State current = state;
    if (current == State::NOT_STARTED || current == State::IDLE) {
        state = State::CONNECTING;
        return;
    }
    poco_error_f1(logger, "unable to connect. state=%s", std::string(stateName(current)));
}

ReturnCode WebSocketConnection::Impl::restart() {
    std::lock_guard<std::mutex> lock(mutex);
    const State current = state;
    if (current == State::NOT_STARTED || current == State::IDLE) {
        return ReturnCode::E_BADSTATE;
    }
    state = State::DISCONNECTING;
    return ReturnCode::OK;
}

bool WebSocketConnection::Impl::sendMessage(const void* data, unsigned int length) {
    // One deadline for the whole call: the wait for a frame going out
    // before ours (a PONG, another sender's) and our own frame.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSec);
    std::shared_ptr<Connection> current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state != State::CONNECTED || !socket) {
            return false;
        }
        current = socket;
    }
    // Without mutex: a stalled peer costs this caller at most the timeout and
    // blocks no other call but a send.
    try {
        std::unique_lock<DeadlineMutex> frameLock(frameMutex, deadline);
        if (!frameLock.owns_lock()) {
            throw Poco::TimeoutException("an earlier frame is still going out");
        }
        writeFrame(*current, Poco::Net::WebSocket::FRAME_TEXT, data, length, deadline);
        return true;
    } catch (const Poco::Exception& e) {
        poco_error_f3(logger, "exception sending frame. code=%d msg='%s',frame was:\n%s", e.code(),
                      vela::quotedText(e.displayText()),
                      vela::quotedText(std::string(static_cast<const char*>(data), length)));
    }
    // A frame cut short leaves the peer reading our next frame as the rest
    // of this one: only a new connection is sound.
    std::lock_guard<std::mutex> lock(mutex);
    if (socket == current) {
        state = State::DISCONNECTING;
    }
    return false;
}

void WebSocketConnection::Impl::writeFrame(Connection& connection, int flags, const void* payload, std::size_t length,
                                           Clock::time_point deadline) {
    if (connection.cutShort) {
        throw Poco::TimeoutException("an earlier frame was cut short");
    }
    const std::vector<char> frame = encodeFrame(flags, payload, length, maskKeys());
    try {
        if (connection.secure) {
            writeSecure(connection.tlsSocket, frame, deadline);
        } else {
            writePlain(connection.webSocket.impl()->sockfd(), frame, deadline);
        }
    } catch (...) {
        connection.cutShort = true;
        throw;
    }
}

void WebSocketConnection::Impl::setMessageCallback(std::function<void(const void*, unsigned int)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    messageCallback = std::move(callback);
}

void WebSocketConnection::Impl::setEventCallback(std::function<void(Event)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    eventCallback = std::move(callback);
}

void WebSocketConnection::Impl::run() {
    poco_information(logger, "worker thread started...");
    // The state the worker saw last: a connect() or restart() between two
    // steps is noticed (and reported) at the start of the next step.
    State seen = State::NOT_STARTED;
    while (!stopRequested) {
        const State before = state;
        reportStateChange(seen, before);
        switch (before) {
        case State::NOT_STARTED:
            std::this_thread::sleep_for(IDLE_POLL);
            break;
        case State::IDLE:
            std::this_thread::sleep_for(IDLE_POLL);
            setState(State::CONNECTING);
            break;
        case State::CONNECTING:
            doConnect();
            if (state == State::CONNECTING) {
                for (int i = 0; i < RETRY_STEPS && !stopRequested; ++i) {
                    std::this_thread::sleep_for(RETRY_STEP);
                }
            }
            break;
        case State::CONNECTED:
            processEvents();
            break;
        case State::DISCONNECTING:
            disconnect();
            break;
        }
        seen = state;
        reportStateChange(before, seen);
    }
    poco_information(logger, "worker thread bailing out...");
}

void WebSocketConnection::Impl::reportStateChange(State from, State to) {
    if (from == to) {
        return;
    }
    poco_information_f2(logger, "state changed from %s to %s", std::string(stateName(from)),
                        std::string(stateName(to)));
    if (to != State::CONNECTING) {
        return;
    }
    std::function<void(Event)> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = eventCallback;
    }
    callEventCallback(callback, Event::CONNECTING);
}

// On the worker: an exception of the caller's callback must not end the
// thread (and with it the process).
void WebSocketConnection::Impl::callEventCallback(const std::function<void(Event)>& callback, Event event) {
    if (!callback) {
        return;
    }
    try {
        callback(event);
    } catch (const std::exception& e) {
        poco_error_f1(logger, "exception in event callback: '%s'", vela::quotedText(e.what()));
    } catch (...) {
        poco_error(logger, "unknown exception in event callback");
    }
}

// The attempt runs without mutex: the other calls never wait for the network.
void WebSocketConnection::Impl::doConnect() {
    Poco::Net::HTTPResponse response;
    std::shared_ptr<Connection> newSocket;
    try {
        newSocket = connectToAnyAddress(response);
        Poco::Net::WebSocket& webSocket = newSocket->webSocket;
        webSocket.setReceiveBufferSize(SOCKET_RECEIVE_BUFFER_SIZE);
        webSocket.setReceiveTimeout(Poco::Timespan(timeoutSec, 0));
        webSocket.setSendTimeout(newSocket->secure ? Poco::Timespan(0, TLS_SEND_WAIT_MICROSECONDS)
                                                   : Poco::Timespan(timeoutSec, 0));
        webSocket.setBlocking(true);
    } catch (const Poco::Exception& e) {
        reportConnectError(e.displayText(), e.code(), true);
        return;
    } catch (const std::exception& e) {
        reportConnectError(e.what(), 0, false);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (stopRequested) {
        return;
    }
    socket = std::move(newSocket);
    // A restart() during the attempt stands: the new connection is dropped again.
    if (state != State::CONNECTING) {
        return;
    }
    poco_information(logger, "state --> CONNECTED");
    state = State::CONNECTED;
    const std::function<void(Event)> callback = eventCallback;
    lock.unlock();
    callEventCallback(callback, Event::CONNECTED);
    if (logger.debug()) {
        poco_information(logger, "Response HEADERS:");
        for (const auto& header : response) {
            poco_information_f2(logger, "    %s : %s", quotedText(header.first), quotedText(header.second));
        }
    }
}

// On the worker, before the TCP connect of an attempt starts.
void WebSocketConnection::Impl::showConnectingSocket(const Poco::Net::StreamSocket& connecting) {
    std::lock_guard<std::mutex> lock(mutex);
    if (connectingFd >= 0) {
        ::close(connectingFd);
    }
    connectingFd = ::fcntl(connecting.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    if (stopRequested) {
        wake(connectingFd);
    }
}

// On the worker, before the attempt's session closes its socket.
void WebSocketConnection::Impl::forgetConnectingSocket() {
    std::lock_guard<std::mutex> lock(mutex);
    if (connectingFd >= 0) {
        ::close(connectingFd);
        connectingFd = -1;
    }
}

void WebSocketConnection::Impl::reportConnectError(const std::string& text, int code, bool isPocoException) {
    if (!connectErrors.count(text)) {
        return;
    }
    const int repeats = connectErrors.repeats();
    if (isPocoException) {
        if (repeats == 0) {
            poco_error_f2(logger, "exception connecting: code=%d msg='%s'", code, quotedText(text));
        } else {
            poco_error_f3(logger, "exception connecting: code=%d msg='%s' (message repeated %d times)", code,
                          quotedText(text), repeats);
        }
    } else if (repeats == 0) {
        poco_error_f1(logger, "exception connecting: what='%s'", quotedText(text));
    } else {
        poco_error_f2(logger, "exception connecting: what='%s' (message repeated %d times)", quotedText(text), repeats);
    }
}

bool WebSocketConnection::Impl::goesDirect() const {
    const std::shared_ptr<ProxyConfiguration> proxy = ProxyConfiguration::getGlobalHttpProxy();
    if (!proxy || Poco::Net::HTTPClientSession::getGlobalProxyConfig().host.empty()) {
        return true;
    }
    if (proxy->hasBypass) {
        try {
            return proxy->bypassRegex->match(uri.getHost());
        } catch (const Poco::Exception&) {
            // A failed match counts as no match: the proxy stays in force.
        }
    }
    return false;
}

// Each address of the host (or of the proxy) in turn, while the one before
// could not be reached, all looked up by the attempt's time-out.
std::shared_ptr<Connection> WebSocketConnection::Impl::connectToAnyAddress(Poco::Net::HTTPResponse& response) {
    const bool direct = goesDirect();
    const std::string host = direct ? uri.getHost() : Poco::Net::HTTPClientSession::getGlobalProxyConfig().host;
    const std::vector<Poco::Net::IPAddress> addresses =
        lookup.resolve(host, Clock::now() + std::chrono::seconds(timeoutSec));
    for (std::size_t i = 0;; ++i) {
        bool reached = false;
        try {
            const std::string address = addresses[i].toString();
            return tlsContext ? createSecureSocket(response, direct, address, reached)
                              : createPlainSocket(response, direct, address, reached);
        } catch (const Poco::Exception&) {
            if (reached || stopRequested || i + 1 == addresses.size()) {
                throw;
            }
        }
    }
}

std::shared_ptr<Connection> WebSocketConnection::Impl::createSecureSocket(Poco::Net::HTTPResponse& response,
                                                                          bool direct, const std::string& address,
                                                                          bool& reached) {
    WakeableSecureSession session(
        [this](const Poco::Net::StreamSocket& connecting) { showConnectingSocket(connecting); },
        direct ? address : uri.getHost(), uri.getPort() ? uri.getPort() : 443, tlsContext, uri.getHost());
    struct Reached {
        const WakeableSecureSession& session;
        bool& reached;
        ~Reached() { reached = session.reached(); }
    } note{session, reached};
    Poco::Net::WebSocket webSocket = handshake(session, response, direct, address);
    return std::make_shared<Connection>(Connection{webSocket, session.tlsSocket(), true});
}

std::shared_ptr<Connection> WebSocketConnection::Impl::createPlainSocket(Poco::Net::HTTPResponse& response, bool direct,
                                                                         const std::string& address, bool& reached) {
    WakeablePlainSession session(
        [this](const Poco::Net::StreamSocket& connecting) { showConnectingSocket(connecting); },
        direct ? address : uri.getHost(), uri.getPort() ? uri.getPort() : 80);
    struct Reached {
        const WakeablePlainSession& session;
        bool& reached;
        ~Reached() { reached = session.reached(); }
    } note{session, reached};
    Poco::Net::WebSocket webSocket = handshake(session, response, direct, address);
    return std::make_shared<Connection>(Connection{webSocket, Poco::Net::StreamSocket(), false});
}

Poco::Net::WebSocket WebSocketConnection::Impl::handshake(Poco::Net::HTTPClientSession& session,
                                                          Poco::Net::HTTPResponse& response, bool direct,
                                                          const std::string& address) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, requestTargetOf(uri),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (direct) {
        session.setProxy("", 0);
        // The session's host is the address: the server still hears its name.
        request.setHost(uri.getHost(), session.getPort());
    } else {
        session.setProxyHost(address);
    }
    session.setTimeout(Poco::Timespan(timeoutSec, 0));
    session.setKeepAlive(true);
    session.setKeepAliveTimeout(Poco::Timespan(KEEP_ALIVE_TIMEOUT_SEC, 0));
    struct Forget {
        Impl& impl;
        ~Forget() { impl.forgetConnectingSocket(); }
    } forget{*this};
    return openWebSocket(session, request, response);
}

void WebSocketConnection::Impl::processEvents() {
    int flags = 0;
    int n = 0;
    try {
        n = receiveFrame(flags);
        if (stopRequested) {
            return; // woken by the destructor: nothing to report
        }
        if ((flags & OPCODE_MASK) == OPCODE_PING) {
            sendPong(flags, n > 0 ? n : 0);
        } else if (n > 0) {
            std::function<void(const void*, unsigned int)> callback;
            {
                std::lock_guard<std::mutex> lock(mutex);
                callback = messageCallback;
            }
            if (callback) {
                callback(receiveBuffer.get(), static_cast<unsigned int>(n));
            }
        } else if (flags == 0) {
            poco_notice_f2(logger, "read error. return=%d flags=0x%x. disconnecting...", n,
                           static_cast<unsigned>(flags));
            setState(State::DISCONNECTING);
        } else {
            poco_notice_f1(logger, "ignoring empty message. flags=%04x", static_cast<unsigned>(flags));
        }
    } catch (const Poco::TimeoutException&) {
        setState(State::DISCONNECTING);
    } catch (const Poco::Exception& e) {
        if (stopRequested) {
            return;
        }
        poco_error_f2(logger, "exception in event loop: code=%d msg='%s'", e.code(), vela::quotedText(e.displayText()));
        setState(State::DISCONNECTING);
    } catch (const std::exception& e) {
        poco_error_f1(logger, "unknown exception: '%s'", vela::quotedText(e.what()));
        setState(State::DISCONNECTING);
    } catch (...) {
        // Only the message callback throws anything else; it must not end the worker.
        poco_error(logger, "unknown exception in event loop");
        setState(State::DISCONNECTING);
    }
}

// A TLS connection is read under frameMutex, once data has come: a sender
// never waits for a peer that has nothing to say. Bytes already decrypted
// are not on the socket, so they are looked for first.
int WebSocketConnection::Impl::receiveFrame(int& flags) {
    Poco::Net::WebSocket& webSocket = socket->webSocket;
    const auto receive = [&] {
        return webSocket.receiveFrame(receiveBuffer.get(), static_cast<int>(RECEIVE_BUFFER_SIZE), flags);
    };
    if (!tlsContext) {
        return receive();
    }
    {
        std::lock_guard<DeadlineMutex> frameLock(frameMutex);
        if (webSocket.available() > 0) {
            return receive();
        }
    }
    if (!webSocket.poll(Poco::Timespan(timeoutSec, 0), Poco::Net::Socket::SELECT_READ)) {
        throw Poco::TimeoutException();
    }
    std::lock_guard<DeadlineMutex> frameLock(frameMutex);
    return receive();
}

// Under frameMutex, so a PONG never interleaves with a frame of sendMessage.
void WebSocketConnection::Impl::sendPong(int flags, int length) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSec);
    std::unique_lock<DeadlineMutex> frameLock(frameMutex, deadline);
    if (!frameLock.owns_lock()) {
        throw Poco::TimeoutException("an earlier frame is still going out");
    }
    writeFrame(*socket, (flags & ~OPCODE_MASK) | OPCODE_PONG, receiveBuffer.get(), static_cast<std::size_t>(length),
               deadline);
}

void WebSocketConnection::Impl::setState(State newState) {
    std::lock_guard<std::mutex> lock(mutex);
    state = newState;
}

void WebSocketConnection::Impl::disconnect() {
    poco_information(logger, "disconnecting...");
    std::lock_guard<std::mutex> lock(mutex);
    socket.reset();
    state = State::IDLE;
}

WebSocketConnection::WebSocketConnection(const std::string& uri, const std::string& certificateFile,
                                         const std::string& privateKeyFile, int timeoutSec)
    : impl(std::make_unique<Impl>(uri, certificateFile, privateKeyFile, timeoutSec)) {}

WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::connect() {
    impl->connect();
}

ReturnCode WebSocketConnection::restart() {
    return impl->restart();
}

bool WebSocketConnection::isConnected() const {
    return impl->isConnected();
}

bool WebSocketConnection::sendMessage(const void* data, unsigned int length) {
    return impl->sendMessage(data, length);
}

void WebSocketConnection::setMessageCallback(std::function<void(const void*, unsigned int)> callback) {
    impl->setMessageCallback(std::move(callback));
}

void WebSocketConnection::setEventCallback(std::function<void(Event)> callback) {
    impl->setEventCallback(std::move(callback));
}

} // namespace vela
