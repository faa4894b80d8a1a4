#pragma once

#include "ReturnCode.h"
#include "audio/FrameSinkImpl.h"

#include <cstdint>

namespace vela {

class AudioFrame;
class FrameFormat;

/// Device side of an AlsaSink; both implementations log through the owning
/// sink's logger.
class AlsaSinkImpl : public FrameSinkImpl {
public:
    using FrameSinkImpl::FrameSinkImpl;

    virtual int getBufferLevel(int unit) = 0;
    virtual int getNumXruns() = 0;
    virtual std::int64_t getSampleCount() = 0;

protected:
    /// True when the frame carries samples in `format`'s sample format and
    /// channel count, so that its first plane holds nb_samples interleaved
    /// frames of the sink's own layout; logs ERROR otherwise.
    bool fitsFormat(const AudioFrame& frame, const FrameFormat& format);
};

} // namespace vela
