#pragma once

#include "MediaFormatProbeImpl.h"

#include <Poco/URI.h>

#include <cstdint>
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
    void startDeadline();

    Poco::Logger& logger;
    Poco::URI url;
    const int timeoutMs = 30000;
    // Steady-clock nanoseconds; set and read on the probing thread only.
    std::int64_t deadlineNs = 0;
    std::shared_ptr<SourceInfoLoader> lastResult;
};

} // namespace vela
