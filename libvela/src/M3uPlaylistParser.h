#pragma once

#include "PlaylistParser.h"
#include "VelaExport.h"

#include <memory>

namespace Poco {
class URI;
}

namespace vela {

/// Reads M3U and M3U8 playlists: one entry per line; blank lines, comments
/// and extended-M3U directives (indented too) are skipped; blanks before a
/// URL are dropped, blanks before a file name kept; lines longer than 8 KiB
/// are skipped with a warning. Keeps nothing between calls: one instance may
/// parse on several threads at once. Never throws on content.
class VELA_API M3uPlaylistParser : public PlaylistParser {
public:
    M3uPlaylistParser();
    ~M3uPlaylistParser() override;

    /// Relative entries become "file" URIs under the current directory.
    std::unique_ptr<Playlist> parse(std::istream& in) override;
    /// Relative entries resolve against the playlist's directory. Logs an
    /// error and returns an empty playlist when `path` is not a file.
    std::unique_ptr<Playlist> parse(const std::string& path) override;

    /// Reads a playlist fetched from `playlistUri`: relative references
    /// resolve against it and "file" URIs are dropped with a warning.
    std::unique_ptr<Playlist> parseRemote(std::istream& in, const Poco::URI& playlistUri);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
