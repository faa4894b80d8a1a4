#include "audio/ConstDelayAlgorithm.h"

#include "Exception.h"
#include "audio/ChainControl.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vela {

namespace {

constexpr int kInSyncMaxStepMs = 3;
constexpr int kOutOfSyncMaxStepMs = 13;

} // namespace

ConstDelayAlgorithm::ConstDelayAlgorithm(int target, int maxDelta) : targetMs(target), maxDriftMs(maxDelta) {}

ConstDelayAlgorithm::~ConstDelayAlgorithm() = default;

void ConstDelayAlgorithm::readChainInfo() {
    const int sizeMs = static_cast<int>(chain()->getBufferSize(1000));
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
    levelSumMs += lv;
    ++sampleCount;
    const std::uint64_t elapsed = elapsedMs.load();
    if (elapsed <= nextEvaluationMs) {
        return;
    }
    while (nextEvaluationMs < elapsed) {
        nextEvaluationMs += 1000;
    }
    const long average = std::lround(static_cast<double>(levelSumMs) / sampleCount);
    levelSumMs = 0;
    sampleCount = 0;
    const int drift = targetMs - static_cast<int>(average);
    const int step = outOfSync ? std::clamp(drift / 4, -kOutOfSyncMaxStepMs, kOutOfSyncMaxStepMs)
                               : std::clamp(drift / 2, -kInSyncMaxStepMs, kInSyncMaxStepMs);
    static_cast<void>(chain()->addCompensation(step, 1000));
    if (std::abs(drift) < maxDriftMs) {
        if (outOfSync) {
            poco_information_f2(getLogger(), "(re)gained sync. drift=%+?d (max=%d) ms", drift, maxDriftMs);
            outOfSync = false;
            static_cast<void>(chain()->setGainMask(1));
        }
    } else if (!outOfSync) {
        poco_information_f2(getLogger(), "lost sync. drift=%+?d (max=%d) ms", drift, maxDriftMs);
        outOfSync = true;
        static_cast<void>(chain()->setGainMask(0));
    }
}

} // namespace vela
