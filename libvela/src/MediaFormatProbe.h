#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"

#include <memory>
#include <string>

namespace vela {

class MediaFormatProbeImpl;
class SourceInfo;

/// Tells what a media URL or file carries without playing it: libavformat
/// opens it and reads its stream information, each step bounded by 30 s.
/// HTTP(S) URLs go through the process-wide proxy unless its bypass pattern
/// matches the host. No lock: one thread at a time.
class VELA_API MediaFormatProbe : public ObjectBase {
public:
    MediaFormatProbe();
    ~MediaFormatProbe() override;

    /// A URL, or a local path (without scheme or with "file"). Throws
    /// Poco::SyntaxException for a text that is not a valid URI.
    void setUrl(const std::string& url);

    /// Probes now (blocks up to about 30 s per step). Null when no URL was
    /// set or the resource cannot be opened or read; the result is shared
    /// with the probe, which keeps the last successful one.
    std::shared_ptr<SourceInfo> getFormat();

private:
    std::unique_ptr<MediaFormatProbeImpl> impl;
};

} // namespace vela
