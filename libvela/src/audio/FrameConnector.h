#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

/// What a frame connector does with a written frame.
enum class FrameConnectorMode : int {
    FORWARDING = 0, ///< writes it into the attached sink
    RETURNING = 1,  ///< accepts and drops it (OK)
    HOLD = 2,       ///< makes the writer wait until released
};

/// Pass-through stage that can stop the flow without unhooking the chain.
/// Counts the samples it forwards (getcurrentFrameCount), also without a sink.
class VELA_API FrameConnector : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// FORWARDING, no sink attached.
    FrameConnector();
    /// Releases held writers.
    ~FrameConnector() override;

    FrameConnectorMode getMode() const;
    /// Any mode but HOLD releases every held writer; a released writer goes on
    /// even if HOLD is set again before it runs. A drained or flushed
    /// connector changes nothing and logs.
    void setMode(FrameConnectorMode mode);
    /// true is HOLD, false is FORWARDING.
    void setHold(bool hold);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
