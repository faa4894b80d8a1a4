#include "FtpServer.h"

#include "SonarcPaths.h"

namespace sonarc::test {

std::unique_ptr<vela::test::PeerProcess> startFtpServer(const std::string& logDir, const std::string& root,
                                                        const std::string& user, const std::string& password,
                                                        std::size_t cutBytes, std::size_t bytesPerSecond) {
    return vela::test::PeerProcess::start(logDir + "/ftp-server.log", 1, [&](const std::vector<std::uint16_t>& ports) {
        return std::vector<std::string>{"/usr/bin/python3",
                                        testSourceDir() + "/support/ftp_server.py",
                                        std::to_string(ports[0]),
                                        root,
                                        user,
                                        password,
                                        std::to_string(cutBytes),
                                        std::to_string(bytesPerSecond)};
    });
}

} // namespace sonarc::test
