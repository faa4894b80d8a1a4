#pragma once

#include "PeerProcess.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vela::test {

class TestDirectory;

/// icecast2 on a free 127.0.0.1 port with mounts fed by ffmpeg sources: each
/// mount carries a sine of its own frequency as MP3 (128 kbit/s, stereo, in
/// real time). icecast sends a new listener about 4 s at once (burst), then
/// real time; it serves "<mount>.m3u", a playlist of the mount. A mount's
/// source can be killed (the mount and its listeners' streams end) and
/// started again. Titles change through the admin API. Sources are optional:
/// the server alone starts with no mount.
class IcecastServer {
public:
    /// Starts the server in `dir` (0755, see TestDirectory); throws
    /// std::runtime_error when it does not come up.
    explicit IcecastServer(const TestDirectory& dir);
    /// Kills the sources, then the server.
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    std::uint16_t port() const { return server->port(); }
    /// "http://127.0.0.1:<port>".
    std::string base() const;
    /// base() + mount, for a mount such as "/f440.mp3".
    std::string url(const std::string& mount) const { return base() + mount; }

    /// Feeds `mount` with a sine of `frequencyHz` at `sampleRate`, announced
    /// as `streamName` when not empty, and waits until icecast lists the
    /// mount; throws std::runtime_error when it does not. Replaces a source
    /// the mount had.
    void startSource(const std::string& mount, int frequencyHz, int sampleRate = 48000,
                     const std::string& streamName = "");
    /// Kills the mount's source and waits until icecast has dropped the mount.
    void stopSource(const std::string& mount);
    /// Starts the mount's last source again, with the same settings.
    void restartSource(const std::string& mount);
    /// Sets the mount's title; `encodedSong` is URL-encoded.
    void setTitle(const std::string& mount, const std::string& encodedSong);

private:
    struct Feed {
        int frequencyHz = 0;
        int sampleRate = 0;
        std::string streamName;
        std::unique_ptr<PeerProcess> process;
    };

    bool listed(const std::string& mount) const;
    void waitUntilListed(const std::string& mount, bool wanted) const;

    std::string dirPath;
    std::unique_ptr<PeerProcess> server;
    std::map<std::string, Feed> feeds;
};

} // namespace vela::test
