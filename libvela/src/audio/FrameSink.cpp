#include "audio/FrameSink.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vela {

FrameSink::~FrameSink() = default;

void FrameSink::drain(bool propagate) {
    sinkImpl->drainGuarded(propagate);
}

void FrameSink::flush() {
    sinkImpl->flushGuarded();
}

ReturnCode FrameSink::writeFrame(AudioFrame& frame) {
    if (!sinkImpl->enterGuard()) {
        return ReturnCode::E_BADSTATE;
    }
    if (frame.frame != nullptr) { // none: the end-of-stream signal
        sinkImpl->lastPts = frame.frame->pts;
    }
    GuardRelease release(*sinkImpl, SinkState::IDLE);
    ReturnCode result = sinkImpl->writeFrame(frame);
    release.disarm();
    // STOPPED is accepted: an implementation that waited without the guard may
    // come back to a sink that was drained or flushed meanwhile.
    sinkImpl->leaveGuard(SinkState::IDLE, true);
    return result;
}

std::string FrameSink::getSinkName() const {
    return sinkImpl->name;
}

} // namespace vela
