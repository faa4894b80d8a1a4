#pragma once

#include "PeerProcess.h"

#include <Poco/Process.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vela::test {

class TestDirectory;

/// icecast2 on 127.0.0.1 (burst-size 65535 bytes) fed by an ffmpeg source at
/// real time: a 440 Hz 44.1 kHz stereo MP3 at 128 kb/s on the mount
/// "/live.mp3". Titles change through the admin API.
class IcecastServer {
public:
    /// Returns once the mount is listed; throws std::runtime_error otherwise.
    explicit IcecastServer(const TestDirectory& dir);
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    std::uint16_t port() const { return server->port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::string mountUrl() const { return base() + "/live.mp3"; }
    void setTitle(const std::string& encodedSong);

private:
    std::unique_ptr<PeerProcess> server;
    std::unique_ptr<Poco::ProcessHandle> source;
};

} // namespace vela::test
