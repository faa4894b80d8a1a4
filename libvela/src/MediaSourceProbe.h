#pragma once

#include "ObjectBase.h"
#include "Playlist.h"
#include "VelaExport.h"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Poco {
class URI;
}

namespace vela {

class MediaSourceProbeImpl;

/// What a resource is: an M3U playlist, a PLS playlist or a directly
/// playable stream (or file).
enum SourceType { M3U = 0, PLS = 1, STREAM = 2 };

/// Probe options: integer, text or text map per key. The only key read is
/// "headers": extra HTTP request headers (name to value), a text map.
using ProbeOptions = std::map<std::string, std::variant<int, std::string, std::map<std::string, std::string>>>;

/// The type of a resource from its HTTP content type, which must match a
/// known type exactly (no parameters), else from the end of the URI's path
/// (letter case counts, no dot needed): "m3u"/"m3u8" M3U, "pls"/"plsx" PLS,
/// anything else STREAM.
VELA_API SourceType guessSourceType(const Poco::URI& uri, const std::string& contentType);

/// Whether a source URI is reachable and which playable entries it stands
/// for: a stream stands for itself, an M3U or PLS playlist (local or over
/// HTTP) for its entries, a local folder for its audio files. Nothing
/// happens before refresh(), which blocks its caller (HTTP: 30 s per network
/// operation). No lock: use one probe from one thread at a time (cut()
/// excepted).
class VELA_API MediaSourceProbe : public ObjectBase {
public:
    /// Schemes "file" or none (local path), "http", "https" and "rtp" (any
    /// letter case). Throws vela::UnsupportedException for other schemes and
    /// Poco::FileNotFoundException for a local path that does not exist.
    explicit MediaSourceProbe(const Poco::URI& uri);
    ~MediaSourceProbe() override;

    /// Probes again. Never throws for an unreachable or broken HTTP source
    /// (it is then offline, or unchanged on network errors).
    void refresh();
    bool isOnline() const;
    /// Why the last refresh got no complete answer, for the log: the HTTP
    /// status of an answer other than 200, or the network error's text (the
    /// online state and playlist then being as before). "" after a complete
    /// answer, before the first refresh, and always for local paths and RTP.
    std::string getFailure() const;
    std::vector<Poco::URI> getResources() const;
    Playlist getPlaylist() const;
    /// Replaces the options (HTTP probes read "headers" on each refresh).
    void setOptions(const ProbeOptions& options);
    /// Any thread: cuts the probe off the network. A refresh in progress over
    /// HTTP ends at once (its connection is shut down) and so does every later
    /// one, its state left as before, until withdrawCut().
    void cut();
    /// For the owner, once no refresh runs.
    void withdrawCut();

private:
    std::unique_ptr<MediaSourceProbeImpl> impl;
};

} // namespace vela
