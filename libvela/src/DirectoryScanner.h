#pragma once

#include "PlaylistParser.h"
#include "VelaExport.h"

#include <memory>

namespace vela {

/// The audio files of one folder as a playlist (extensions .mp3, .flac,
/// .aac, .ogg, .wav and .m4a in any letter case), in the order in which the
/// operating system lists them; subfolders are not entered. No mutable
/// state: one instance may scan on several threads at once.
class VELA_API DirectoryScanner : public PlaylistParser {
public:
    DirectoryScanner();
    ~DirectoryScanner() override;

    /// A stream cannot be scanned: logs and returns an empty playlist.
    std::unique_ptr<Playlist> parse(std::istream& in) override;
    /// Scans the folder at `path` (a relative path is taken from the current
    /// directory). A path that is not a folder gives an empty playlist and an
    /// error message; a missing path throws Poco::FileNotFoundException, an
    /// unreadable folder the directory iterator's exception.
    std::unique_ptr<Playlist> parse(const std::string& path) override;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
