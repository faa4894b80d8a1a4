#pragma once

#include "LoopTypes.h"

#include "FrameFormat.h"
#include "ReturnCode.h"

#include <functional>
#include <memory>
#include <mutex>

namespace Poco {
class Logger;
}

namespace vela {
class AlsaFrameSource;
class AudioFifo;
class AudioGain;
class AudioResampler;
class FrameSink;
} // namespace vela

namespace vela::loop {

/// Steady-clock milliseconds (a seam for tests).
using Clock = std::function<std::int64_t()>;
std::int64_t steadyMs();

/// The capture chain: ALSA source -> gain -> resampler -> FIFO, whose
/// dispatcher feeds the sink the core attaches. Measures the FIFO level on
/// every captured frame. readFrame runs on the loop thread; the other calls
/// come from the core under its lock. The statistics have their own mutex.
class InputBlock {
public:
    /// Builds the chain and opens the capture device (openResult() tells how
    /// that went). Throws what the library's constructors throw.
    InputBlock(const InputConfig& config, const FrameFormat& outFormat, Clock clock = steadyMs);
    ~InputBlock();
    InputBlock(const InputBlock&) = delete;
    InputBlock& operator=(const InputBlock&) = delete;

    const ReturnCode& openResult() const { return opened; }
    const InputConfig& config() const { return settings; }
    /// Captures one frame. E_BADSTATE when nothing was captured.
    ReturnCode readFrame();
    /// Closes and opens the capture device again; the open's result.
    ReturnCode reopen();
    /// Steady ms of the last captured frame (the build time before one).
    std::int64_t lastFrameMs() const;

    /// (target - mean level) / 4 frames, truncated toward zero.
    int computeCompensation();
    void addCompensationFrames(int frames);
    void setGain(double gain);
    /// `samplesPerSecond` goes to the resampler as its background correction.
    void setBackgroundCompensation(double samplesPerSecond);
    void resetStats();
    /// Fills the block's part of `stats`, the resampler delay refreshed.
    void copyStats(LoopStats& stats);

    /// Feeds `sink` from the FIFO: starts the dispatcher. Once only.
    void attachSink(const std::shared_ptr<FrameSink>& sink);
    /// Drops what the FIFO holds.
    void clearFifo();

private:
    Poco::Logger& logger;
    const InputConfig settings;
    const FrameFormat inFormat;
    const Clock clock;
    std::shared_ptr<AlsaFrameSource> source;
    std::shared_ptr<AudioGain> gain;
    std::shared_ptr<AudioResampler> resampler;
    std::shared_ptr<AudioFifo> fifo;
    ReturnCode opened;

    mutable std::mutex statsMutex;
    LoopStats stats;          // Protected by statsMutex.
    double delaySum = 0;      // Protected by statsMutex.
    int delayCount = 0;       // Protected by statsMutex.
    std::int64_t lastFrameAt; // Protected by statsMutex.
};

} // namespace vela::loop
