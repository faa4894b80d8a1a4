/*
 * Passes buffer levels to a DelayTracker and turns its evaluations into corrections and mute
 * changes on the chain. The timer event only stores the time, which the next written packet picks
 * up through an atomic.
 */
#include "audio/ConstDelayAlgorithm.h"

#include "Exception.h"
#include "audio/ChainControl.h"
#include "audio/DelayTracker.h"

namespace vela {

ConstDelayAlgorithm::ConstDelayAlgorithm(int target, int maxDelta)
    : targetMs(target),
      maxDriftMs(maxDelta),
      tracker(std::make_unique<DelayTracker>(getLogger())) {}

ConstDelayAlgorithm::~ConstDelayAlgorithm() = default;

void ConstDelayAlgorithm::readChainInfo() {
    const int sizeMs = static_cast<int>(chain()->getBufferSize(1000));
    // With a target of 200 ms and a drift of 50 ms the chain must hold at least 300 ms.
    if (sizeMs < targetMs + 2 * maxDriftMs) {
        throw InvalidStateException("chain buffers are too small (need >th+2*delta)");
    }
    static_cast<void>(chain()->setGainMask(0));
}

void ConstDelayAlgorithm::onTimerEvent(unsigned long long elapsed) {
    elapsedMs.store(elapsed);
}

void ConstDelayAlgorithm::onDrain() {}

void ConstDelayAlgorithm::onPacketWritten() {
    const long long lv = chain()->getBufferLevel(1000);
    if (!gateOpen) {
        if (lv < targetMs) {
            return;
        }
        gateOpen = true;
    }
    const auto evaluation = tracker->addLevel(lv, static_cast<std::int64_t>(elapsedMs.load()), targetMs, maxDriftMs);
    if (!evaluation) {
        return;
    }
    static_cast<void>(chain()->addCompensation(evaluation->stepMs, 1000));
    // The gain is touched only when the sync state flips, while the correction goes out with every
    // evaluation.
    if (evaluation->syncChanged) {
        static_cast<void>(chain()->setGainMask(tracker->isOutOfSync() ? 0 : 1));
    }
}

} // namespace vela
