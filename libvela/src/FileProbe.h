#pragma once

#include "MediaSourceProbeImpl.h"
#include "PlaylistParser.h"

#include <Poco/File.h>

#include <memory>

namespace vela {

/// Local sources: a folder (scanned), an M3U/M3U8 or PLS file (read; the
/// extension's letter case counts) or any other file (standing for itself).
/// Online while the path exists.
class FileProbe : public MediaSourceProbeImpl {
public:
    /// Throws Poco::FileNotFoundException when `path` does not exist.
    explicit FileProbe(const std::string& path);

    void refresh() override;
    bool isOnline() const override { return online; }
    std::vector<Poco::URI> getResources() const override { return playlist.getAllEntries(); }
    Playlist getPlaylist() const override { return playlist; }
    void setOptions(const ProbeOptions& newOptions) override { options = newOptions; }

private:
    Poco::File file;
    std::shared_ptr<PlaylistParser> parser; // empty for a plain file
    Playlist playlist;
    bool online = false;
    ProbeOptions options;
};

} // namespace vela
