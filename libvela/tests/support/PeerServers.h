#pragma once

#include "PeerProcess.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vela::test {

class TestDirectory;
struct TestCertificates;

/// nginx serving dir/www on an HTTP listener (port(0)) and an HTTPS listener
/// (port(1)) on 127.0.0.1. `serverDirectives` go into both server blocks
/// (locations and the like); nginx's own logs stay in the directory.
std::unique_ptr<PeerProcess> startNginx(const TestDirectory& dir, const TestCertificates& certs,
                                        const std::string& serverDirectives);

/// tinyproxy on 127.0.0.1 (LogLevel Info, log in dir/tinyproxy.log); with a
/// user it requires those credentials (BasicAuth).
std::unique_ptr<PeerProcess> startTinyproxy(const TestDirectory& dir, const std::string& user = "",
                                            const std::string& password = "");
inline std::string tinyproxyLogPath(const std::string& dir) { return dir + "/tinyproxy.log"; }

/// lighttpd serving dir/www on 127.0.0.1 with `directives` appended to its
/// configuration.
std::unique_ptr<PeerProcess> startLighttpd(const TestDirectory& dir, const std::string& directives);

} // namespace vela::test
