/*
 * Performs a client's websocket upgrade over a Poco HTTP session and returns the resulting socket.
 * The request goes out with a fresh key, the answer's head is parsed with a deadline, and its
 * status decides between completing the handshake and throwing. The same key must serve the
 * request and the completion, since the server's accept value is derived from it.
 */
#include "WebSocketHandshake.h"

#include "HttpResponseHead.h"
#include "HttpSessionInput.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>

#include <chrono>
#include <string>

namespace vela {

namespace {

// The network library's handshake steps are protected members, reached from
// derived classes (on another session through a pointer to member).
struct HandshakeSteps : Poco::Net::WebSocket {
    static std::string newKey() { return createKey(); }
    static Poco::Net::WebSocket complete(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPResponse& response,
                                         const std::string& key) {
        // The stream socket takes ownership of the implementation that completeHandshake detached
        // from the session.
        return Poco::Net::WebSocket(Poco::Net::StreamSocket(completeHandshake(session, response, key)));
    }
};

struct SessionSteps : Poco::Net::HTTPClientSession {
    static void tunnel(Poco::Net::HTTPClientSession& session) { (session.*&SessionSteps::proxyTunnel)(); }
};

} // namespace

Poco::Net::WebSocket openWebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                   Poco::Net::HTTPResponse& response) {
    // A secure session is left out because Poco's HTTPS session sets up its own tunnel when it
    // connects.
    if (!session.getProxyHost().empty() && !session.secure()) {
        SessionSteps::tunnel(session);
    }
    const std::string key = HandshakeSteps::newKey();
    request.set("Connection", "Upgrade");
    request.set("Upgrade", "websocket");
    request.set("Sec-WebSocket-Version", Poco::Net::WebSocket::WEBSOCKET_VERSION);
    request.set("Sec-WebSocket-Key", key);
    request.setChunkedTransferEncoding(false);
    session.setKeepAlive(true);
    // The request head waits in the session's stream until it is flushed.
    if (!session.sendRequest(request).flush()) {
        if (session.networkException()) {
            session.networkException()->rethrow();
        }
        throw Poco::IOException("upgrade request not sent");
    }
    HttpResponseHead head;
    {
        HttpSessionInput input(session);
        // The timeout becomes one fixed deadline, counted from after the flush: with 20 s, the
        // head is due 20 s from here.
        const auto wait = std::chrono::microseconds(session.getTimeout().totalMicroseconds());
        head = HttpResponseHead::read(input, HttpInput::Clock::now() + wait);
    }
    // Filled before the status is judged, so the caller has the answer's head even when a refusal
    // throws below.
    head.fill(response);
    switch (head.status) {
    case Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS:
        return HandshakeSteps::complete(session, response, key);
    case Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED:
        throw Poco::Net::WebSocketException("Not authorized", Poco::Net::WebSocket::WS_ERR_UNAUTHORIZED);
    case Poco::Net::HTTPResponse::HTTP_OK:
        throw Poco::Net::WebSocketException("The server does not understand the WebSocket protocol",
                                            Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
    default:
        throw Poco::Net::WebSocketException("Cannot upgrade to WebSocket connection", head.reason,
                                            Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
    }
}

} // namespace vela
