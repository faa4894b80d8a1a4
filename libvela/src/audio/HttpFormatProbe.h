#pragma once

#include "MediaFormatProbeImpl.h"
#include "lib/ffmpeg/InputOpener.h"

#include <Poco/URI.h>

#include <memory>

namespace Poco {
class Logger;
}

namespace vela {

class ObjectBase;
class SourceInfoLoader;

/// Probes with libavformat: open, then read stream information, each under
/// its own 30 s deadline that libavformat's interrupt callback enforces.
class HttpFormatProbe : public MediaFormatProbeImpl {
public:
    /// Logs through `owner`'s logger.
    explicit HttpFormatProbe(const ObjectBase& owner);
    ~HttpFormatProbe() override;

    void setUrl(const std::string& url) override;
    std::shared_ptr<SourceInfo> getFormat() override;

private:
    static int interruptCallback(void* opaque);

    Poco::Logger& logger;
    Poco::URI url;
    /// 30 s for the open and again for reading stream information.
    ffmpeg::IoDeadline deadline{30000};
    std::shared_ptr<SourceInfoLoader> lastResult;
};

} // namespace vela
