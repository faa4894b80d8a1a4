#pragma once

#include "audio/SourceInfo.h"

struct AVFormatContext;

namespace vela {

/// Builds the description of an opened format context (stream information
/// already present). Streams that cannot be described (video, more than two
/// channels, unknown sample formats) are left out with a WARNING on the
/// logger "sourceinfoloader"; never throws for them. Keeps no reference to
/// the context.
class SourceInfoLoader : public SourceInfo {
public:
    explicit SourceInfoLoader(const AVFormatContext* context);
};

} // namespace vela
