#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <functional>
#include <memory>

namespace vela {

/// Pass-through stage that shows every frame's sample planes to a function,
/// which may change the samples in place or stop the frame by returning a
/// failed result. Runs on the writer's thread.
class VELA_API FrameCallback : public ObjectBase, public FrameSource, public FrameSink {
public:
    /// The frame's planes (one for interleaved formats, one per channel for
    /// planar ones), its samples per channel and its format. The planes are
    /// the frame's own memory, made private to this frame before the call.
    using Function = std::function<ReturnCode(unsigned char**, unsigned int, const FrameFormat&)>;

    /// Without a function every frame passes untouched.
    FrameCallback();
    ~FrameCallback() override;

    /// Replaces the function; an empty one switches the calls off. Any thread,
    /// also while frames flow: a write in progress finishes with the old one.
    void setCallbackFunction(const Function& function);

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
