#pragma once

#include "VelaExport.h"
#include "audio/StreamInfo.h"

#include <memory>
#include <string>
#include <vector>

namespace vela {

/// What an opened or probed input offers: its URL text and one description
/// per stream that could be described, in container order. Immutable once
/// made; streams[0] is not always container stream 0 (see getIndex()).
class VELA_API SourceInfo {
public:
    virtual ~SourceInfo();

    std::string url;
    std::vector<std::shared_ptr<const StreamInfo>> streams;
};

} // namespace vela
