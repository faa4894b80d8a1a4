#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/AudioFifo.h"

namespace vela {

/// What a buffering algorithm may do to the decoder chain it steers
/// (GenericDecoderChain implements it; tests put a fake in its place).
/// Called on the playback thread while audio flows.
class VELA_API ChainControl {
public:
    virtual ~ChainControl() = default;

    /// Buffered audio and buffer capacity in 1/unit s.
    virtual long long getBufferLevel(int unit) const = 0;
    virtual long long getBufferSize(int unit) const = 0;
    virtual ReturnCode setDispatchMode(SilenceFeedMode mode) = 0;
    /// Continuous speed correction by `ratio` (1.0025: 0.25 % more samples).
    virtual ReturnCode setAvgCompRate(bool enable, double ratio) = 0;
    /// One-off correction of `amount` 1/unitsPerSecond s (positive adds audio).
    virtual ReturnCode addCompensation(long long amount, int unitsPerSecond) = 0;
    virtual ReturnCode setGainMask(double mask) = 0;
    /// Drops what the chain buffers and stops it (the packet sink's flush).
    virtual void flushChain() = 0;
};

} // namespace vela
