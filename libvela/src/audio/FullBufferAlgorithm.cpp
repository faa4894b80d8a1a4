/*
 * Controls a chain's buffer from two inputs: onTimerEvent only stores the time, and
 * onPacketWritten does the work. A written packet first runs the refill check, then adds the
 * current level to an average. Once the stored time reaches the next whole second, that average
 * leads to a step of the continuous stretch or to a one-off correction, not both. readChainInfo
 * must run before the first evaluation, which divides by the buffer size.
 */
#include "audio/FullBufferAlgorithm.h"

#include "audio/ChainControl.h"

#include <Poco/Logger.h>

namespace vela {

namespace {

constexpr double kRateStep = 0.00025;
constexpr double kRateCeiling = 0.0125;
constexpr double kRateFallback = 0.005;
constexpr int kMaxCorrectionUs = 500;
constexpr int kCorrectionDeadbandUs = 2003;

} // namespace

FullBufferAlgorithm::FullBufferAlgorithm(int threshold, SilenceFeedMode playMode)
    : thresholdMs(threshold),
      mode(playMode) {}

FullBufferAlgorithm::~FullBufferAlgorithm() = default;

void FullBufferAlgorithm::readChainInfo() {
    bufferSizeUs = static_cast<int>(chain()->getBufferSize(1000000));
    targetLevelUs = static_cast<int>(bufferSizeUs * 0.01 * 99);
}

void FullBufferAlgorithm::onTimerEvent(unsigned long long elapsed) {
    elapsedMs.store(elapsed);
}

void FullBufferAlgorithm::onPacketWritten() {
    if (thresholdMs > 0) {
        controlRefill();
    }
    steerAverage();
}

// Two limits keep the mode from flapping: with a threshold of 1000 ms, silence starts at 99 ms
// (9900 / 1000 gives 9) and audio resumes at 1001 ms. The division needs the positive threshold
// that onPacketWritten checks for.
void FullBufferAlgorithm::controlRefill() {
    const int lv = static_cast<int>(chain()->getBufferLevel(1000));
    if (refilling) {
        if (lv > thresholdMs) {
            poco_notice_f1(getLogger(), "buffer refill complete (lv=%dms). resuming audio", lv);
            refilling = false;
            static_cast<void>(chain()->setDispatchMode(mode));
        }
    } else if (static_cast<std::int64_t>(lv) * 100 / thresholdMs <= 9) {
        refilling = true;
        poco_notice_f2(getLogger(), "buffer level critical. start filling - lv=%dms th=%dms", lv, thresholdMs);
        static_cast<void>(chain()->setDispatchMode(SilenceFeedMode::SILENCE_ONLY));
    }
}

void FullBufferAlgorithm::steerAverage() {
    levelSumUs += chain()->getBufferLevel(1000000);
    ++sampleCount;
    const std::uint64_t elapsed = elapsedMs.load();
    if (elapsed < nextEvaluationMs) {
        return;
    }
    // Skips missed seconds: at 3500 ms the next evaluation moves from 1000 to 4000, so a late call
    // evaluates once.
    while (nextEvaluationMs <= elapsed) {
        nextEvaluationMs += 1000;
    }
    const int average = static_cast<int>(levelSumUs / sampleCount);
    levelSumUs = 0;
    sampleCount = 0;
    const double fill = average * 100.0 / bufferSizeUs;
    if (fill < 90) {
        if (avgCompRate < kRateCeiling) {
            avgCompRate += kRateStep;
            applyRate();
            return;
        }
    } else if (fill > 95 && fill < 99) {
        if (avgCompRate > kRateFallback) {
            avgCompRate -= kRateStep;
            applyRate();
            return;
        }
    } else if (fill > 99) {
        if (avgCompRate > 0) {
            avgCompRate -= kRateStep;
            applyRate();
            return;
        }
        // A rounding residue just above zero is stepped down to about -0.00025; the reset lets the
        // next rise start from zero.
        avgCompRate = 0;
    }
    correctLevel(average);
}

void FullBufferAlgorithm::applyRate() {
    if (avgCompRate > 0) {
        poco_information_f1(getLogger(), "average compensation --> x%.4f stretch", 1 + avgCompRate);
        static_cast<void>(chain()->setAvgCompRate(true, 1 + avgCompRate));
    } else {
        poco_information(getLogger(), "average compensation disabled");
        static_cast<void>(chain()->setAvgCompRate(false, 0));
    }
}

void FullBufferAlgorithm::correctLevel(int averageUs) {
    const int diff = targetLevelUs - averageUs;
    int step;
    if (diff > kCorrectionDeadbandUs) {
        step = kMaxCorrectionUs;
    } else if (diff < -kCorrectionDeadbandUs) {
        step = -kMaxCorrectionUs;
    } else {
        // A quarter of 2003 is 500, so the step meets the cap without a jump; a diff of 1000 gives
        // 250.
        step = diff / 4;
    }
    if (step != 0) {
        static_cast<void>(chain()->addCompensation(step, 1000000));
    }
}

void FullBufferAlgorithm::onDrain() {
    // Dropping a partly refilled buffer would lose the end of a stream shorter
    // than the threshold; in SILENCE_ONLY the PCM FIFO would never drain.
    if (refilling) {
        // With the refill control off, refilling is still true from construction, so this runs
        // then too.
        poco_notice(getLogger(), "draining while re-filling --> playing out buffered audio");
        static_cast<void>(chain()->setDispatchMode(mode));
    }
}

} // namespace vela
