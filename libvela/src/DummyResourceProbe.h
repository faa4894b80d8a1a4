#pragma once

#include "MediaSourceProbeImpl.h"

namespace vela {

/// RTP sources cannot be asked: always online, standing for themselves.
class DummyResourceProbe : public MediaSourceProbeImpl {
public:
    explicit DummyResourceProbe(const Poco::URI& uri) : uri(uri) {}

    void refresh() override {}
    bool isOnline() const override { return true; }
    std::vector<Poco::URI> getResources() const override { return {uri}; }
    Playlist getPlaylist() const override {
        Playlist playlist;
        playlist.addEntry(uri);
        return playlist;
    }
    void setOptions(const ProbeOptions&) override {}

private:
    Poco::URI uri;
};

} // namespace vela
