#pragma once

#include "PeerProcess.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

class TestDirectory;
struct TestCertificates;

/// nginx serving dir/www on an HTTP listener (port(0)) and an HTTPS listener
/// (port(1)) on 127.0.0.1. `serverDirectives` go into both server blocks
/// (locations and the like), with @HTTP_PORT@, @HTTPS_PORT@ and @DIR@
/// replaced; nginx's own logs stay in the directory.
std::unique_ptr<PeerProcess> startNginx(const TestDirectory& dir, const TestCertificates& certs,
                                        const std::string& serverDirectives);

/// tinyproxy on 127.0.0.1 (LogLevel Info, log in dir/tinyproxy.log); with a
/// user it requires those credentials (BasicAuth).
std::unique_ptr<PeerProcess> startTinyproxy(const TestDirectory& dir, const std::string& user = "",
                                            const std::string& password = "");
/// Its log names each request as "Request (file descriptor N): <request line>".
inline std::string tinyproxyLogPath(const std::string& dir) {
    return dir + "/tinyproxy.log";
}

/// lighttpd serving dir/www on 127.0.0.1 with `directives` appended to its
/// configuration.
std::unique_ptr<PeerProcess> startLighttpd(const TestDirectory& dir, const std::string& directives);

/// The routes peer (probe_http_server.py) on `host`, answering what
/// dir/routes.json says and logging each request's path and headers as one
/// JSON line in dir/requests.log.
std::unique_ptr<PeerProcess> startRoutesServer(const TestDirectory& dir, const std::string& host = "127.0.0.1");
/// The heads of the GET requests the routes peer of `dir` has logged, in
/// order: the request line and header lines as they came, CR LF kept.
std::vector<std::string> routesRawRequests(const TestDirectory& dir);

/// The misbehaving HTTP peer (faulty_http.py) in `mode` (see the script).
std::unique_ptr<PeerProcess> startFaultyHttpServer(const TestDirectory& dir, const std::string& mode);

/// The pausing HTTP peer (pausing_http.py): answers every GET with `file`,
/// its first `firstBytes` bytes at once, the rest after `pauseSeconds`.
std::unique_ptr<PeerProcess> startPausingHttpServer(const TestDirectory& dir, const std::string& file,
                                                    std::size_t firstBytes, double pauseSeconds);

/// The websocket peer (ws_server.py) on 127.0.0.1: `arguments` are its mode
/// and options (see the script). It prints one "connect <path>" line per
/// connection into dir/ws.log.
std::unique_ptr<PeerProcess> startWebSocketServer(const TestDirectory& dir, const std::vector<std::string>& arguments);
/// Connections the websocket peer has accepted so far.
int webSocketConnections(const TestDirectory& dir);

} // namespace vela::test
