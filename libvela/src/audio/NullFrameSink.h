#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <memory>

namespace vela {

class FrameFormat;

/// Terminal frame sink that swallows frames at the pace of real time, so a
/// chain without a sound card runs at the speed it would run with one. Each
/// write returns once its samples are due (at most about 25 ms late). A writer
/// more than half a second behind logs "underrun" and the schedule restarts
/// from that write: missed time is not made up.
class VELA_API NullFrameSink : public ObjectBase, public FrameSink {
public:
    /// Throws InvalidArgumentsException when the format's rate is not positive.
    explicit NullFrameSink(const FrameFormat& format);
    ~NullFrameSink() override;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
