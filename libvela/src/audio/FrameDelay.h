#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

class Rational;

/// Fixed delay line in media time: holds written frames until they add up to
/// the delay, then sends the oldest held frame for each frame written. Held
/// frames share their samples with the writer's.
class VELA_API FrameDelay : public ObjectBase, public FrameSink, public FrameSource {
public:
    explicit FrameDelay(unsigned delayMs);
    ~FrameDelay() override;

    /// Unit of the delay and of the held durations (default 1/90000); set it
    /// before the first frame.
    void setTimebase(const Rational& timeBase);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
