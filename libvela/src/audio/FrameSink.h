#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <string>

namespace vela {

class AudioFrame;
class FrameSinkImpl;

/// Handle by which a component accepts PCM frames. Not owning: the component
/// that embeds the handle owns the implementation and binds it at construction.
/// Any thread may call these; the busy-state guard admits one at a time.
class VELA_API FrameSink {
public:
    virtual ~FrameSink();

    FrameSink(const FrameSink&) = delete;
    FrameSink& operator=(const FrameSink&) = delete;

    /// Finish this sink and, when `propagate`, every sink below it. Leaves the
    /// sink STOPPED; a second drain does nothing. Exceptions of the stages
    /// propagate (the sink stays STOPPED).
    void drain(bool propagate);
    /// Flush every sink below, then this one. Leaves the sink STOPPED; runs once,
    /// also after a drain.
    void flush();
    /// Hand one frame to the sink. Returns E_BADSTATE, frame untouched, when
    /// the sink is STOPPED; otherwise the implementation's result. Exceptions of
    /// the implementation propagate and leave the sink IDLE. Throws
    /// std::runtime_error "sink was not BUSY" on a broken guard.
    ReturnCode writeFrame(AudioFrame& frame);
    /// The component's object name.
    std::string getSinkName() const;

protected:
    explicit FrameSink(FrameSinkImpl* impl = nullptr) noexcept : sinkImpl(impl) {}
    /// Binds the implementation once the component has built it.
    void setFrameSinkImpl(FrameSinkImpl* impl) noexcept { sinkImpl = impl; }

private:
    FrameSinkImpl* sinkImpl;
};

} // namespace vela
