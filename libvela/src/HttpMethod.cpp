#include "HttpMethod.h"

#include "HttpBodyReader.h"
#include "HttpCut.h"
#include "HttpResponseHead.h"
#include "HttpSessionInput.h"
#include "NullBuffer.h"
#include "QuotedText.h"
#include "UrlText.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/HTTPStream.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

namespace vela {

namespace {

constexpr std::streamsize COPY_BLOCK = 8192;
constexpr unsigned SKIPPED_BODY_LIMIT = 262144;

using Clock = HttpInput::Clock;

Poco::Logger& httpLogger() {
    return Poco::Logger::get("http");
}

std::unique_ptr<Poco::Net::HTTPRequest> copyRequest(const Poco::Net::HTTPRequest& request) {
    auto copy = std::make_unique<Poco::Net::HTTPRequest>(request.getMethod(), request.getURI(), request.getVersion());
    copy->setExpectContinue(request.getExpectContinue());
    copy->setFieldLimit(request.getFieldLimit());
    if (request.hasCredentials()) {
        std::string scheme;
        std::string authInfo;
        request.getCredentials(scheme, authInfo);
        copy->setCredentials(scheme, authInfo);
    }
    for (const auto& field : request) {
        copy->set(field.first, field.second);
    }
    return copy;
}

// A URI with a control character where it is sent as written, logged.
bool refused(const Poco::URI& uri, const char* method) {
    if (!hasControlCharacter(uri)) {
        return false;
    }
    poco_warning_f2(httpLogger(), "%s '%s' --> refused: control character in the URL", std::string(method),
                    quotedText(uri.toString()));
    return true;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Host header of a request to `uri`: the port only when it is not the scheme's default.
std::string hostHeaderOf(const Poco::URI& uri) {
    const unsigned short defaultPort = uri.getScheme() == "https" ? 443 : 80;
    if (uri.getPort() == defaultPort) {
        return uri.getHost();
    }
    return Poco::format("%s:%?u", uri.getHost(), uri.getPort());
}

// Copies `in` to `out` block by block until `in` ends; a cut ends the copy
// before its next block. Returns false when `out` refuses a block.
bool copyStream(std::istream& in, std::ostream& out, const HttpCut& cut) {
    char buffer[COPY_BLOCK];
    while (in) {
        cut.check();
        in.read(buffer, COPY_BLOCK);
        const std::streamsize n = in.gcount();
        if (n <= 0) {
            break;
        }
        if (!out.write(buffer, n)) {
            return false;
        }
    }
    return true;
}

// A request's cut forgets its socket when the request ends.
struct ReleaseAtEnd {
    HttpCut& cut;
    ~ReleaseAtEnd() { cut.release(); }
};

std::unique_ptr<Poco::Net::HTTPClientSession> newSession(const Poco::URI& uri) {
    return std::unique_ptr<Poco::Net::HTTPClientSession>(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
}

// Scheme, host and port: the server that credentials were given for.
struct Origin {
    bool secure = false;
    std::string host;
    unsigned short port = 0;

    bool operator==(const Origin& other) const {
        return secure == other.secure && port == other.port && Poco::icompare(host, other.host) == 0;
    }
};

Origin originOf(const Poco::Net::HTTPClientSession& session) {
    return {session.secure(), session.getHost(), session.getPort()};
}

void setHeaders(Poco::Net::HTTPRequest& request, const std::map<std::string, std::string>& headers) {
    for (const auto& header : headers) {
        request.set(header.first, header.second);
    }
}

std::chrono::milliseconds millisecondsOf(const Poco::Timespan& span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(span.totalMicroseconds()));
}

// The session's socket is a protected member of the network library's
// session; a pointer to member formed in a derived class reaches it on any
// session.
struct SessionConnect : Poco::Net::HTTPClientSession {
    static void attach(Poco::Net::HTTPClientSession& session, const Poco::Net::StreamSocket& socket) {
        (session.*&SessionConnect::attachSocket)(socket);
    }
};

// A plain socket connected to `host`, each of its addresses tried in turn,
// all within the session's timeout, as a connect alone was. `cut` ends the
// name's lookup and knows each socket from before its connect, so that
// neither a resolver nor a peer that never answers holds the exchange past
// a cut. Reads and writes on it wait for the session's timeout.
Poco::Net::StreamSocket connectPlainSocket(const Poco::Net::HTTPClientSession& session, const std::string& host,
                                           Poco::UInt16 port, HttpCut& cut) {
    const Clock::time_point deadline = Clock::now() + millisecondsOf(session.getTimeout());
    std::unique_ptr<Poco::Exception> failure;
    for (const Poco::Net::IPAddress& each : cut.lookup().resolve(host, deadline)) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        const Poco::Net::SocketAddress address(each, port);
        Poco::Net::StreamSocket socket(address.family());
        cut.use(socket.impl()->sockfd());
        try {
            socket.connect(address, Poco::Timespan(left.count()));
        } catch (const Poco::Exception& e) {
            cut.check();
            failure.reset(e.clone());
            continue;
        }
        cut.check();
        socket.setReceiveTimeout(session.getTimeout());
        socket.setSendTimeout(session.getTimeout());
        socket.setNoDelay(true);
        return socket;
    }
    if (failure) {
        failure->rethrow();
    }
    throw Poco::TimeoutException("connect", host);
}

void send(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request, HttpCut* cut);

// The head of the answer to the request just sent; it must come within the
// session's receive timeout, as a whole.
HttpResponseHead receiveHead(Poco::Net::HTTPClientSession& session) {
    HttpSessionInput input(session);
    return HttpResponseHead::read(input, Clock::now() + millisecondsOf(session.getTimeout()));
}

// A tunnel through the session's proxy to its host and port (CONNECT), on a
// socket that `cut` knows; its answer's head must come within the session's
// timeout.
Poco::Net::StreamSocket tunnelThroughProxy(const Poco::Net::HTTPClientSession& session, HttpCut& cut) {
    Poco::Net::HTTPClientSession proxy(session.getProxyHost(), session.getProxyPort(),
                                       Poco::Net::HTTPClientSession::ProxyConfig());
    proxy.setTimeout(session.getTimeout());
    const std::string target = session.getHost() + ":" + std::to_string(session.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(target);
    request.set("Proxy-Connection", "keep-alive");
    if (!session.getProxyUsername().empty()) {
        Poco::Net::HTTPBasicCredentials(session.getProxyUsername(), session.getProxyPassword())
            .proxyAuthenticate(request);
    }
    send(proxy, request, &cut);
    const HttpResponseHead head = receiveHead(proxy);
    cut.check();
    if (head.status != Poco::Net::HTTPResponse::HTTP_OK) {
        throw Poco::Net::HTTPException("proxy refused the tunnel", std::to_string(head.status) + " " + head.reason);
    }
    return proxy.detachSocket();
}

// Drives a TLS handshake on a non-blocking socket, so that it ends by
// `deadline` whatever the peer sends or leaves unsent (the network library's
// own waits start afresh after each step); a cut shuts the socket down.
void handshakeBy(Poco::Net::SecureStreamSocket& socket, Clock::time_point deadline, HttpCut& cut) {
    for (;;) {
        const int done = socket.completeHandshake();
        cut.check();
        if (done == 1) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw Poco::TimeoutException("TLS handshake");
        }
        const int mode = done == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                   : Poco::Net::Socket::SELECT_READ;
        socket.poll(Poco::Timespan(left.count()), mode);
    }
    // What the network library checks after a handshake of its own.
    socket.verifyPeerCertificate();
}

// The TLS context a session made by the default factory carries in its socket.
Poco::Net::Context::Ptr contextOf(Poco::Net::HTTPClientSession& session) {
    return Poco::Net::SecureStreamSocket(session.socket()).context();
}

// Connects `session` on a socket that `cut` knows from before the connect,
// so that a name's lookup, a connect never answered, a proxy's tunnel or a
// TLS handshake never answered can be cut; a TLS handshake must end within
// the session's timeout, as the head of an answer does. A connected session is closed
// first: the network library may replace its socket unseen.
void connectCuttable(Poco::Net::HTTPClientSession& session, HttpCut& cut) {
    cut.release();
    cut.check();
    session.reset();
    const bool direct = session.getProxyHost().empty() || session.bypassProxy();
    // What the last connection left unread must not pass for this one's
    // answer (the library's own connect clears it too).
    Poco::Buffer<char> unread(0);
    if (!session.secure()) {
        SessionConnect::attach(
            session, direct ? connectPlainSocket(session, session.getHost(), session.getPort(), cut)
                            : connectPlainSocket(session, session.getProxyHost(), session.getProxyPort(), cut));
        session.drainBuffer(unread);
        return;
    }
    const Poco::Net::Context::Ptr context = contextOf(session);
    Poco::Net::StreamSocket plain = direct ? connectPlainSocket(session, session.getHost(), session.getPort(), cut)
                                           : tunnelThroughProxy(session, cut);
    // Non-blocking, the handshake is left to handshakeBy.
    plain.setBlocking(false);
    Poco::Net::SecureStreamSocket secure = Poco::Net::SecureStreamSocket::attach(plain, session.getHost(), context);
    handshakeBy(secure, Clock::now() + millisecondsOf(session.getTimeout()), cut);
    secure.setBlocking(true);
    session.drainBuffer(unread);
    SessionConnect::attach(session, secure);
}

// Sends the head of `request` and returns the stream for its body; with
// `cut`, on a connection it can cut.
std::ostream& sendHead(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request, HttpCut* cut) {
    const bool keepAlive = session.getKeepAlive();
    const Poco::Timespan keepAliveTimeout = session.getKeepAliveTimeout();
    if (cut != nullptr) {
        connectCuttable(session, *cut);
        // A session that does not keep its connection, or kept it too long,
        // would drop the one just made and connect again by itself.
        session.setKeepAlive(true);
        session.setKeepAliveTimeout(Poco::Timespan(365 * Poco::Timespan::DAYS));
        if (!keepAlive) {
            request.setKeepAlive(false);
        }
    }
    std::ostream& out = session.sendRequest(request);
    session.setKeepAlive(keepAlive);
    session.setKeepAliveTimeout(keepAliveTimeout);
    // The request head waits in the session's stream until it is flushed;
    // sent now, a failed write of the body is never retried on a connection
    // the library makes by itself.
    if (!out.flush()) {
        if (session.networkException()) {
            session.networkException()->rethrow();
        }
        throw Poco::IOException("request not sent");
    }
    return out;
}

// Sends `request` without a body.
void send(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request, HttpCut* cut) {
    sendHead(session, request, cut);
}

// The body of the response just read, as the network library's stream; kept
// as the session's data, so it lives as long as the session.
std::istream& attachBody(Poco::Net::HTTPClientSession& session, const std::string& method,
                         const Poco::Net::HTTPResponse& response, int status) {
    std::shared_ptr<std::istream> body;
    if (method == Poco::Net::HTTPRequest::HTTP_HEAD || status < 200 || status == 204 || status == 304) {
        body.reset(new Poco::Net::HTTPFixedLengthInputStream(session, 0));
    } else if (response.getChunkedTransferEncoding()) {
        body.reset(new Poco::Net::HTTPChunkedInputStream(session));
    } else if (response.hasContentLength()) {
        body.reset(new Poco::Net::HTTPFixedLengthInputStream(session, response.getContentLength64()));
    } else {
        body.reset(new Poco::Net::HTTPInputStream(session));
    }
    session.attachSessionData(body);
    return *body;
}

// One request and the head of its answer, which must come within the
// session's receive timeout; `status` is the answer's own number.
std::istream& exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                       std::unique_ptr<Poco::Net::HTTPResponse>& response, int& status, HttpCut* cut) {
    send(session, request, cut);
    const HttpResponseHead head = receiveHead(session);
    if (cut != nullptr) {
        cut->check();
    }
    response = std::make_unique<Poco::Net::HTTPResponse>();
    head.fill(*response);
    status = head.status;
    return attachBody(session, request.getMethod(), *response, status);
}

// A kept session must not read a leftover body as the next response, nor
// send on a connection the server closes. The body is read (at most
// SKIPPED_BODY_LIMIT bytes, under the rules of any body) only when the
// connection is to be used again; otherwise, or when that fails, the
// connection is closed.
void skipBodyOrReset(Poco::Net::HTTPClientSession& session, const std::string& method,
                     const Poco::Net::HTTPResponse& response, HttpCut* cut) {
    if (session.getKeepAlive() && response.getKeepAlive() && method != Poco::Net::HTTPRequest::HTTP_HEAD) {
        HttpSessionInput input(session);
        NullBuffer nullBuffer(SKIPPED_BODY_LIMIT);
        std::ostream sink(&nullBuffer);
        const HttpBodyReader::Result result =
            HttpBodyReader(input, response, millisecondsOf(session.getTimeout())).copyTo(sink, SKIPPED_BODY_LIMIT);
        if (result == HttpBodyReader::Result::COMPLETE) {
            return;
        }
    }
    if (cut != nullptr) {
        cut->release();
    }
    session.reset();
}

std::uint64_t bodyLimitFor(const std::ostream& out, std::uint64_t requested) {
    if (requested != HttpMethod::DEFAULT_SIZE_LIMIT) {
        return requested;
    }
    // An endless body would take all the memory of a string sink.
    return dynamic_cast<const std::stringbuf*>(out.rdbuf()) ? HttpMethod::STRING_SINK_LIMIT : HttpMethod::NO_SIZE_LIMIT;
}

// performRequest, also telling the last answer's own status number.
std::istream& performRequestWithStatus(std::unique_ptr<Poco::Net::HTTPClientSession>& session,
                                       const Poco::Net::HTTPRequest& request, Poco::Net::HTTPCredentials& credentials,
                                       std::unique_ptr<Poco::Net::HTTPResponse>& response, int maxRedirects,
                                       int& status, HttpCut* cut) {
    // Every connection is made by our own steps, which bound the TLS ones too.
    HttpCut uncut;
    if (cut == nullptr) {
        cut = &uncut;
    }
    if (hasControlCharacter(request.getURI())) {
        throw Poco::URISyntaxException("control character in the request target");
    }
    std::unique_ptr<Poco::Net::HTTPRequest> work = copyRequest(request);
    const Poco::URI target(work->getURI());
    if (target.getPath().empty()) {
        const std::string& query = target.getRawQuery();
        work->setURI(query.empty() ? "/" : "/?" + query);
    }
    const bool hasCredentials = !credentials.getUsername().empty() || !credentials.getPassword().empty();
    // Sessions of later hops wait as long as the caller's.
    const Poco::Timespan timeout = session->getTimeout();
    const Origin origin = originOf(*session);

    int redirects = 0;
    for (;;) {
        std::istream* body = &exchange(*session, *work, response, status, cut);

        if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED) {
            // Credentials answer only the server they were given for.
            if (!hasCredentials || !(originOf(*session) == origin)) {
                return *body;
            }
            skipBodyOrReset(*session, work->getMethod(), *response, cut);
            credentials.authenticate(*work, *response);
            body = &exchange(*session, *work, response, status, cut);
        }

        if (!isRedirect(status) || redirects >= maxRedirects) {
            return *body;
        }
        ++redirects;
        const std::string& locationText = response->get("Location");
        if (hasControlCharacter(locationText)) {
            throw Poco::URISyntaxException("control character in a redirect's Location");
        }
        const Poco::URI location(locationText);

        std::unique_ptr<Poco::Net::HTTPRequest> next = copyRequest(*work);
        if (status == Poco::Net::HTTPResponse::HTTP_SEE_OTHER) {
            next->setMethod(Poco::Net::HTTPRequest::HTTP_GET);
        }
        if (location.isRelative()) {
            Poco::URI target(work->getURI());
            target.resolve(location);
            next->setURI(requestTargetOf(target));
            skipBodyOrReset(*session, work->getMethod(), *response, cut);
        } else {
            next->setURI(requestTargetOf(location));
            next->setHost(hostHeaderOf(location));
            if (cut != nullptr) {
                cut->release();
            }
            session = newSession(location);
            session->setTimeout(timeout);
            // Never hand the credentials to another server; other headers stay.
            if (!(originOf(*session) == origin)) {
                next->erase(Poco::Net::HTTPRequest::AUTHORIZATION);
            }
        }
        work = std::move(next);
    }
}

} // namespace

std::istream& HttpMethod::performRequest(std::unique_ptr<Poco::Net::HTTPClientSession>& session,
                                         const Poco::Net::HTTPRequest& request, Poco::Net::HTTPCredentials& credentials,
                                         std::unique_ptr<Poco::Net::HTTPResponse>& response, int maxRedirects,
                                         HttpCut* cut) {
    int status = 0;
    return performRequestWithStatus(session, request, credentials, response, maxRedirects, status, cut);
}

ReturnCode HttpMethod::get(const Poco::URI& uri, std::ostream& out, const std::map<std::string, std::string>& headers,
                           std::uint64_t maxBodyBytes, std::chrono::milliseconds stepTimeout, HttpCut* cut) {
    if (refused(uri, "GET")) {
        return ReturnCode::E_BADVAL;
    }
    HttpCut uncut;
    HttpCut& exchangeCut = cut != nullptr ? *cut : uncut;
    const ReleaseAtEnd release{exchangeCut};
    try {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = newSession(uri);
        session->setTimeout(Poco::Timespan(std::chrono::microseconds(stepTimeout).count()));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, requestTargetOf(uri),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        setHeaders(request, headers);
        Poco::Net::HTTPCredentials credentials;
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        int status = 0;
        performRequestWithStatus(session, request, credentials, response, 10, status, &exchangeCut);
        if (status != Poco::Net::HTTPResponse::HTTP_OK) {
            poco_warning_f2(httpLogger(), "GET '%s' --> STATUS %d", quotedText(uri.toString()), status);
            return status == Poco::Net::HTTPResponse::HTTP_NOT_FOUND ? ReturnCode::E_NOTFOUND : ReturnCode::E_IO;
        }
        HttpSessionInput input(*session);
        const HttpBodyReader::Result result =
            HttpBodyReader(input, *response, stepTimeout).copyTo(out, bodyLimitFor(out, maxBodyBytes));
        // A socket shut down by the cut reads as the end of a body.
        exchangeCut.check();
        switch (result) {
        case HttpBodyReader::Result::COMPLETE:
            return ReturnCode::OK;
        case HttpBodyReader::Result::INCOMPLETE:
            poco_warning_f1(httpLogger(), "GET '%s' --> body incomplete", quotedText(uri.toString()));
            return ReturnCode::E_IO;
        case HttpBodyReader::Result::TOO_LONG:
            poco_warning_f1(httpLogger(), "GET '%s' --> body too long", quotedText(uri.toString()));
            return ReturnCode::E_IO;
        case HttpBodyReader::Result::TOO_SLOW:
            poco_warning_f1(httpLogger(), "GET '%s' --> body too slow", quotedText(uri.toString()));
            return ReturnCode::E_TIMEOUT;
        case HttpBodyReader::Result::WRITE_FAILED:
            break;
        }
        return ReturnCode::E_IO;
    } catch (const Poco::TimeoutException&) {
        poco_warning_f1(httpLogger(), "GET '%s' --> timed out", quotedText(uri.toString()));
        return ReturnCode::E_TIMEOUT;
    } catch (const Poco::Net::MessageException& e) {
        poco_warning_f2(httpLogger(), "GET '%s' --> bad response: %s", quotedText(uri.toString()), e.message());
        return ReturnCode::E_IO;
    } catch (const std::exception&) {
        return ReturnCode::E_IO;
    }
}

ReturnCode HttpMethod::get(const Poco::URI& uri, std::ostream& out) {
    return get(uri, out, {}, DEFAULT_SIZE_LIMIT);
}

ReturnCode HttpMethod::put(const Poco::URI& uri, const std::string& contentType, std::istream& in, unsigned int length,
                           const std::map<std::string, std::string>& headers, std::chrono::milliseconds stepTimeout,
                           HttpCut* cut) {
    if (refused(uri, "PUT")) {
        return ReturnCode::E_BADVAL;
    }
    HttpCut uncut;
    HttpCut& exchangeCut = cut != nullptr ? *cut : uncut;
    const ReleaseAtEnd release{exchangeCut};
    try {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = newSession(uri);
        session->setTimeout(Poco::Timespan(std::chrono::microseconds(stepTimeout).count()));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, requestTargetOf(uri),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        setHeaders(request, headers);
        request.setContentType(contentType);
        if (length != 0) {
            request.setContentLength(length);
        } else {
            // Without a length a server takes the body as empty: send it chunked.
            request.setChunkedTransferEncoding(true);
        }
        std::ostream& requestBody = sendHead(*session, request, &exchangeCut);
        if (!copyStream(in, requestBody, exchangeCut) || !requestBody.flush()) {
            // The peer took a write not within the step timeout, or the cut
            // ended one. Closed now, the session never writes the rest as it goes.
            const std::string why =
                session->networkException() ? session->networkException()->displayText() : "not written";
            session->reset();
            exchangeCut.check();
            poco_warning_f2(httpLogger(), "PUT '%s' --> body not sent: %s", quotedText(uri.toString()), why);
            return ReturnCode::E_IO;
        }
        // Ends a chunked body.
        session->flushRequest();
        exchangeCut.check();
        const int status = receiveHead(*session).status;
        exchangeCut.check();
        if (status >= 200 && status < 300) {
            return ReturnCode::OK;
        }
        poco_warning_f2(httpLogger(), "HTTP POST '%s' status is %d", quotedText(uri.toString()), status);
        return ReturnCode::E_IO;
    } catch (const Poco::TimeoutException&) {
        poco_warning_f1(httpLogger(), "PUT '%s' --> timed out", quotedText(uri.toString()));
        return ReturnCode::E_TIMEOUT;
    } catch (const std::exception&) {
        return ReturnCode::E_IO;
    }
}

ReturnCode HttpMethod::put(const Poco::URI& uri, const std::string& contentType, std::istream& in) {
    return put(uri, contentType, in, 0, {});
}

} // namespace vela
