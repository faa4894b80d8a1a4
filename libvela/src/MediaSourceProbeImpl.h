#pragma once

#include "MediaSourceProbe.h"

#include <Poco/URI.h>

#include <vector>

namespace vela {

/// One way of probing a source (local path, HTTP, RTP).
class MediaSourceProbeImpl {
public:
    virtual ~MediaSourceProbeImpl() = default;
    virtual void refresh() = 0;
    virtual bool isOnline() const = 0;
    virtual std::vector<Poco::URI> getResources() const = 0;
    virtual Playlist getPlaylist() const = 0;
    virtual void setOptions(const ProbeOptions& options) = 0;
    /// Why the last refresh found no answer; "" when it found one.
    virtual std::string getFailure() const { return {}; }
    virtual void cut() {}
    virtual void withdrawCut() {}
};

} // namespace vela
