#pragma once

#include "VelaExport.h"
#include "audio/BufferingAlgorithm.h"

#include <atomic>
#include <cstdint>

namespace vela {

/// Holds the buffered duration at a fixed target: once a second of
/// onTimerEvent time it measures the average level and adds or removes a few
/// milliseconds of audio; the output stays muted while the drift exceeds the
/// maximum.
class VELA_API ConstDelayAlgorithm : public BufferingAlgorithm {
public:
    ConstDelayAlgorithm(int targetMs, int maxDeltaMs);
    ~ConstDelayAlgorithm() override;

    void onPacketWritten() override;
    void onTimerEvent(unsigned long long elapsedMs) override;
    void onDrain() override;
    /// Throws InvalidStateException "chain buffers are too small (need
    /// >th+2*delta)" when the chain holds less than target + 2 × max drift;
    /// otherwise mutes the output until in sync.
    void readChainInfo() override;

private:
    /// Opened by the first packet at or above the target; every packet after
    /// it is measured.
    bool gateOpen = false;
    bool outOfSync = true;
    int targetMs;
    int maxDriftMs;
    std::atomic<std::uint64_t> elapsedMs{0};
    std::uint64_t nextEvaluationMs = 1000;
    std::int64_t levelSumMs = 0;
    int sampleCount = 0;
};

} // namespace vela
