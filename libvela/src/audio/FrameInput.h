#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

/// Turns buffers of interleaved PCM held by the application into frames of one
/// format and writes them, on the caller's thread, into the attached sink.
/// One caller at a time.
class VELA_API FrameInput : public ObjectBase, public FrameSource {
public:
    /// Accepts S16I and S32I (mono or stereo), S16P (mono or stereo) and FLTP
    /// stereo. Other formats log ERROR and throw InvalidArgumentsException.
    explicit FrameInput(const FrameFormat& format);
    ~FrameInput() override;

    /// `data` holds `samples` samples per channel, interleaved, in the format's
    /// sample type. Makes one frame whose pts is the count of samples delivered
    /// so far, this frame included. E_BADVAL for a null buffer or a count below
    /// 1 (nothing written or counted); otherwise the sink's result, or OK
    /// without a sink.
    ReturnCode deliverFrame(const void* data, int samples);

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
