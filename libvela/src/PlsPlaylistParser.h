#pragma once

#include "PlaylistParser.h"
#include "VelaExport.h"

#include <memory>

namespace Poco {
class URI;
}

namespace vela {

/// Reads PLS playlists: "FileN=" lines give the entries in ascending number
/// order (a later duplicate number wins); the NumberOfEntries and Version
/// lines are checked with warnings at the end. Keys are matched without
/// letter case, with blanks allowed around them and around "="; lines
/// longer than 8 KiB are skipped with a warning. The
/// entry table lives in the object: one instance parses one body at a time.
/// Never throws on content.
class VELA_API PlsPlaylistParser : public PlaylistParser {
public:
    PlsPlaylistParser();
    ~PlsPlaylistParser() override;

    /// Relative entries are kept scheme-less, with a warning.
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
