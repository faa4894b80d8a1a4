#pragma once

#include "Playlist.h"
#include "VelaExport.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace vela {

/// A playlist stops here ("playlist truncated at %d entries"): a huge file
/// must not take the device's memory.
constexpr int MAX_PLAYLIST_ENTRIES = 100000;

/// Reads a playlist source into a Playlist. Implementations always return a
/// playlist object (possibly empty), never null.
class VELA_API PlaylistParser {
public:
    virtual ~PlaylistParser() = default;

    /// Reads a playlist from a stream, without a base directory.
    virtual std::unique_ptr<Playlist> parse(std::istream& in) = 0;

    /// Reads the playlist (or folder) at a local path. Throws the file
    /// library's Poco::FileNotFoundException when the path does not exist.
    virtual std::unique_ptr<Playlist> parse(const std::string& path) = 0;
};

} // namespace vela
