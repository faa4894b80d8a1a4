#pragma once

#include "ReturnCode.h"
#include "audio/AbstractSink.h"

#include <cstdint>

namespace vela {

class AudioFrame;

/// Implementation side of a FrameSink. writeFrame runs inside the guard.
class FrameSinkImpl : public AbstractSink {
public:
    using AbstractSink::AbstractSink;

    virtual ReturnCode writeFrame(AudioFrame& frame) = 0;

    /// pts of the last frame that entered through FrameSink::writeFrame;
    /// written and read inside the guard.
    std::int64_t lastPts = 0;
};

} // namespace vela
