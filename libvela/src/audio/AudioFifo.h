#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <cstdint>
#include <memory>

namespace vela {

class FrameFormat;
class Rational;
class AudioFifoImpl;

/// What the dispatcher sends when it runs empty. Any other value behaves as
/// FEED_WHEN_EMPTY.
enum class SilenceFeedMode : int {
    FEED_WHEN_EMPTY = 0, ///< read the FIFO; send a frame of silence when it is empty
    WAIT_FOR_DATA = 1,   ///< read the FIFO; wait for data when it is empty
    SILENCE_ONLY = 2,    ///< leave the queued samples and send silence (a drain still reads them)
};

/// Thread-safe PCM buffer between a producer of frames and the sink that plays
/// them. Writers push frames of any size through the sink side; a dispatcher
/// thread of its own writes frames of a fixed size into the attached sink, as
/// fast as that sink accepts them. Metadata of a written frame rides on the
/// dispatched frame that ends just before the frame's first sample.
class VELA_API AudioFifo : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// capacity in samples per channel. Throws InvalidArgumentsException when it
    /// is below 16. The dispatcher waits for startDispatcher().
    AudioFifo(const FrameFormat& format, unsigned capacity);
    /// Stops and joins the dispatcher; release a downstream hold first, since
    /// the dispatcher may be blocked in the sink below.
    ~AudioFifo() override;

    /// Capacity in units (1000: milliseconds); -1 when unitsPerSecond < 1.
    std::int64_t getCapacity(int unitsPerSecond) const;
    /// Queued samples in units, rounded to nearest (halves away from zero).
    std::int64_t getDelay(int unitsPerSecond) const;
    /// Time base of the dispatched pts (default 1/90000); set it before start.
    void setTimebase(const Rational& timeBase);
    /// True while a writer is blocked waiting for space (not "store full").
    bool isFull() const;
    void setSilenceFeedMode(SilenceFeedMode mode);
    /// Drops every queued sample; blocked writers may go on.
    void clear();
    /// HALTED to RUNNING. Logs and changes nothing in any other state, and for
    /// good once the sink side was drained or flushed.
    void startDispatcher();
    /// Samples per dispatched frame; 0 restores the default. E_BADSTATE unless
    /// halted, E_BADVAL when size < 0 or size >= capacity.
    ReturnCode setDispatchFrameSize(int size);
    /// Moves the fill by one sample per dispatched frame: a positive count
    /// repeats a sample per frame, a negative one drops one. E_BADSTATE in
    /// SILENCE_ONLY.
    ReturnCode adjustDelay(int samples);
    /// Non-blocking writes discard the oldest samples so that the fill stays at
    /// most threshold (0: the capacity). E_BADVAL when threshold > capacity.
    ReturnCode setNonBlockingMode(bool enable, int threshold);

private:
    std::unique_ptr<AudioFifoImpl> impl;
};

} // namespace vela
