#pragma once

#include <memory>
#include <string>

namespace vela {

class SourceInfo;

/// One way of probing media formats.
class MediaFormatProbeImpl {
public:
    virtual ~MediaFormatProbeImpl() = default;
    virtual void setUrl(const std::string& url) = 0;
    virtual std::shared_ptr<SourceInfo> getFormat() = 0;
};

} // namespace vela
