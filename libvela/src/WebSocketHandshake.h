#pragma once

#include "VelaExport.h"

namespace Poco::Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
class WebSocket;
} // namespace Poco::Net

namespace vela {

/// The client's opening handshake on `session`: the upgrade request made of
/// `request`, then the answer's head, read by our own parser within the
/// session's timeout (the network library's reader takes a byte 0xFF in a
/// head line for its end). A plain session with a proxy tunnels through it.
/// `response` receives the answer's head. Throws
/// Poco::Net::WebSocketException when the server does not switch to the
/// websocket protocol, the parser's exceptions (HttpResponseHead::read) and
/// the network library's others.
VELA_LOCAL Poco::Net::WebSocket openWebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                              Poco::Net::HTTPResponse& response);

} // namespace vela
