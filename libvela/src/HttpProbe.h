#pragma once

#include "HttpCut.h"
#include "MediaSourceProbeImpl.h"
#include "PlaylistParser.h"

#include <memory>

namespace Poco {
class Logger;
}

namespace vela {

class ObjectBase;

/// HTTP and HTTPS sources: a GET (through the process-wide proxy, with
/// Basic authentication from the URI and up to 10 redirects) tells whether
/// the source is online and, by content type or path, whether it is an
/// M3U or PLS playlist (its body is read, at most 1 MiB) or a stream.
class HttpProbe : public MediaSourceProbeImpl {
public:
    /// Logs through `owner`'s logger. An empty path of `uri` becomes "/".
    HttpProbe(const ObjectBase& owner, const Poco::URI& uri);

    /// Blocks for the whole exchange (30 s per network operation). A status
    /// other than 200 means offline with the playlist kept; network errors
    /// and time-outs change nothing but the failure, and are not logged.
    void refresh() override;
    bool isOnline() const override { return online; }
    std::string getFailure() const override { return failure; }
    std::vector<Poco::URI> getResources() const override { return playlist.getAllEntries(); }
    Playlist getPlaylist() const override { return playlist; }
    void setOptions(const ProbeOptions& newOptions) override { options = newOptions; }
    void cut() override { httpCut.cut(); }
    void withdrawCut() override { httpCut.withdraw(); }

private:
    void exchange();

    Poco::Logger& logger;
    Poco::URI uri;
    std::shared_ptr<PlaylistParser> parser;
    Playlist playlist;
    bool online = false;
    std::string failure;
    SourceType sourceType = STREAM;
    ProbeOptions options;
    HttpCut httpCut;
};

} // namespace vela
