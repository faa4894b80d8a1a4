#pragma once

#include "Playlist.h"
#include "VelaExport.h"

#include <cstddef>
#include <iosfwd>
#include <memory>

namespace Poco {
class Logger;
class URI;
} // namespace Poco

namespace vela {

class PlaylistParser;

/// Reads a playlist fetched over the network: the body is bounded, so a URL
/// that streams for ever or a huge body cannot grow memory without limit,
/// and entries resolve against the playlist's URL.
class VELA_API RemotePlaylistReader {
public:
    /// Most body bytes read.
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

    RemotePlaylistReader() = delete;

    /// Reads at most kMaxBodyBytes of `body`. At the cap it stops, drops the
    /// incomplete last line and logs a warning on `logger`; the complete
    /// lines are parsed. M3U and PLS parsers run in remote mode against
    /// `playlistUri`; any other parser reads the text as a plain stream.
    /// Errors of the stream's buffer (network errors, time-outs) propagate,
    /// so a broken transfer is never taken for a short playlist.
    static std::unique_ptr<Playlist> read(std::istream& body, PlaylistParser& parser, const Poco::URI& playlistUri,
                                          Poco::Logger& logger);
};

} // namespace vela
