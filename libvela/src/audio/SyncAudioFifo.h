#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <cstdint>
#include <memory>

namespace vela {

class FrameFormat;
class Rational;
class SyncAudioFifoImpl;

/// PCM FIFO paced by a clock: a timer thread sends one frame of
/// dispatchFrameSize samples per frame interval, whatever the writers do.
/// Writers never block; on overflow the oldest samples are discarded. An empty
/// tick sends nothing. A drain returns once the whole frames queued were sent.
class VELA_API SyncAudioFifo : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// Capacity and dispatch frame size in samples per channel; starts the
    /// timer thread. Throws InvalidArgumentsException when dispatchFrameSize
    /// < 1, dispatchFrameSize >= the sample rate (the interval must stay below
    /// one second) or capacity < dispatchFrameSize.
    SyncAudioFifo(const FrameFormat& format, int capacity, int dispatchFrameSize);
    /// Stops and joins the timer thread (within one interval).
    ~SyncAudioFifo() override;

    /// Capacity in units (1000: milliseconds); -1 when unitsPerSecond < 1.
    std::int64_t getCapacity(int unitsPerSecond) const;
    /// Queued samples in units, rounded to nearest.
    std::int64_t getDelay(int unitsPerSecond) const;
    /// Time base of the dispatched pts (default 1/90000).
    void setTimebase(const Rational& timeBase);
    /// Drops every queued sample.
    void clear();

private:
    std::unique_ptr<SyncAudioFifoImpl> impl;
};

} // namespace vela
