#pragma once

// Rules the PCM FIFOs (AudioFifo, SyncAudioFifo) share: what a write must
// look like, their sizes in units, the frames they dispatch and their pts.

#include "ReturnCode.h"

#include <cstdint>

struct AVAudioFifo;
struct AVFrame;

namespace Poco {
class Logger;
}

namespace vela {

class AudioFrame;
class FrameFormat;
class FrameSourceImpl;

namespace pcmfifo {

/// OK for a frame of `format`'s sample format and layout whose samples have
/// buffers. Otherwise logs and gives E_BADVAL: a frame of another format, or
/// none at all, as "input frame format changed!...".
ReturnCode checkInput(Poco::Logger& log, const FrameFormat& format, const AudioFrame& frame);

/// `samples` per channel in units (1000: milliseconds), truncated; -1 when
/// unitsPerSecond < 1.
std::int64_t capacityIn(std::int32_t samples, int unitsPerSecond, int sampleRate);
/// What `store` holds in units, rounded to nearest (halves away from zero).
std::int64_t delayIn(AVAudioFifo* store, int unitsPerSecond, int sampleRate);

/// Sets `format` on frame and allocates buffers for `samples` samples. A
/// buffer the frame still holds is kept when it fits and is not shared.
bool prepareFrame(AVFrame* frame, const FrameFormat& format, int samples);

/// Counts the frame's samples and writes it into `out`'s attached sink; an
/// exception is logged. True when the write failed in a way a device may
/// recover from (not a stopped sink), so that a free-running dispatcher backs off.
bool dispatch(Poco::Logger& log, FrameSourceImpl& out, AudioFrame& frame);

/// Stamps dispatched frames: the pts is the running count of dispatched
/// samples, this frame's included, rescaled to the time base, so rounding
/// never accumulates; the duration is the step from the previous pts.
class PtsClock {
public:
    void stamp(AVFrame* frame, int samples, int sampleRate, int timeBaseNum, int timeBaseDen);

private:
    std::int64_t deliveredSamples = 0;
    std::int64_t nextPts = 0;
};

} // namespace pcmfifo
} // namespace vela
