#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/ChannelDescriptor.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace vela {

/// Levels of the last completed measurement window of a channel.
struct VELA_API MeterLevels {
    std::int32_t windows = 0; ///< completed windows
    double rms = 0.0;         ///< linear, 1.0 = full scale
    double peak = 0.0;        ///< dB relative to full scale; minus infinity for silence
};

class LevelMeterImpl;

/// Pass-through stage that measures RMS and peak per channel over windows of
/// windowMs and can report threshold crossings. Frames go on unchanged to the
/// attached sink; the write returns that sink's result (OK without one).
class VELA_API LevelMeter : public ObjectBase, public FrameSource, public FrameSink {
public:
    /// Throws InvalidArgumentsException "bad measurement/decay window" for
    /// windowMs < 1, UnsupportedException "unsupported sample format: <name>"
    /// for formats other than S16I, S16P and FLTP. The window in samples is
    /// windowMs * (rate / 1000), integer division.
    LevelMeter(FrameFormat format, int windowMs);
    ~LevelMeter() override;

    /// Levels of one channel, or for ALL the root-sum-square RMS, the largest
    /// peak and the last channel's window count. Throws NotFoundException
    /// "channel not found: <name>" for a channel the format does not have.
    /// Any thread.
    MeterLevels getLevels(ChannelId id) const;

    /// Watches the frame peak against `thresholdDb`: `callback(true, level)` on
    /// the first frame at or above it, `callback(false, level)` once a window's
    /// worth of samples stayed below. Runs on the writer's thread. Cannot be
    /// switched off; a second call keeps the current state. Any thread.
    void enableLevelThreshold(double thresholdDb, std::function<void(bool, double)> callback);

    /// Zeroes RMS and window counts (the last peak in dB stays) and restarts
    /// the windows. Any thread.
    void clear();

private:
    std::unique_ptr<LevelMeterImpl> impl;
};

} // namespace vela
