#pragma once

#include "VelaExport.h"
#include "audio/AudioFifo.h"
#include "audio/BufferingAlgorithm.h"

#include <atomic>
#include <cstdint>

namespace vela {

/// Keeps a network stream's buffer as full as possible: plays silence while a
/// buffer that ran dry refills up to the threshold, and steers the average
/// fill towards 99 % by stretching the audio and nudging the level once a
/// second of onTimerEvent time. A drain that comes while refilling plays out
/// what is buffered rather than flushing it: a stream shorter than the
/// threshold would otherwise never be heard.
class VELA_API FullBufferAlgorithm : public BufferingAlgorithm {
public:
    /// thresholdMs <= 0 switches the refill control off; `mode` is the PCM
    /// FIFO's silence-feed mode while playing normally.
    FullBufferAlgorithm(int thresholdMs, SilenceFeedMode mode);
    ~FullBufferAlgorithm() override;

    void onPacketWritten() override;
    void onTimerEvent(unsigned long long elapsedMs) override;
    /// Whatever the refill state, the buffered audio is played out: the
    /// normal mode is put back in force so that the PCM FIFO drains.
    void onDrain() override;
    void readChainInfo() override;

private:
    void controlRefill();
    void steerAverage();
    void applyRate();
    void correctLevel(int averageUs);

    int thresholdMs;
    SilenceFeedMode mode;
    bool refilling = true;
    std::atomic<std::uint64_t> elapsedMs{0};
    std::uint64_t nextEvaluationMs = 1000;
    double avgCompRate = 0.0;
    int targetLevelUs = 0;
    int bufferSizeUs = 0;
    std::int64_t levelSumUs = 0;
    int sampleCount = 0;
};

} // namespace vela
