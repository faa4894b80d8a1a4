#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <functional>
#include <memory>

namespace vela {

/// Terminal sink that hands every frame's samples, interleaved into one
/// buffer, to a function together with the number of samples per channel.
/// The buffer is valid only during the call. Runs on the writer's thread.
class VELA_API FrameOutput : public ObjectBase, public FrameSink {
public:
    using Callback = std::function<void(const void*, int)>;

    /// Accepts S16I and S16P (mono or stereo) and FLTP: other sample formats
    /// throw UnsupportedException "unsupported frame format:\n<format>", other
    /// layouts InvalidArgumentsException (both logged at ERROR). FLTP mono is
    /// accepted but every frame of it is refused.
    FrameOutput(const FrameFormat& format, Callback callback);
    ~FrameOutput() override;

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
