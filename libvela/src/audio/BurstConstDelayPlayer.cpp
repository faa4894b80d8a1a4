/*
 * Sits out the initial burst of a stream, then keeps the buffered level near readyThreshold.
 * validateBeforeBuffering puts the chain into its burst settings and resets the measurement; from
 * then on onPacketRead sends each packet to measureBurst until the delivered rate has settled near
 * the nominal one. endBurst then restores normal feeding, and later packets go to compensate,
 * which averages the level and corrects it in steps or through a lasting rate, timed by the clock
 * onTimer sets. Where both locks are needed, compensationMutex is taken before mutex.
 */
#include "audio/BurstConstDelayPlayer.h"

#include "audio/BurstConstDelayPlayerImpl.h"
#include "audio/ChainControl.h"
#include "audio/SourceInfo.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vela {

namespace {

constexpr int kTargetMarginMs = 20;
// Besides steadying the measured rate, this minimum keeps the divisor in measureBurst above zero.
constexpr std::int32_t kMinIntervalMs = 20;
constexpr double kAverageDeadBand = 0.001;
constexpr double kLargeError = 0.02;

std::uint32_t steadyMs() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

/// nominal ± 10 % as one single-precision multiply-add, truncated.
int rateBound(int nominal, float sign) {
    const auto rate = static_cast<float>(nominal);
    return static_cast<int>(std::fmaf(sign * 0.1f, rate, rate));
}

} // namespace

BurstConstDelayPlayerImpl::BurstConstDelayPlayerImpl(const ObjectBase* owner, std::string url, std::string device,
                                                     const FrameFormat& format, const std::shared_ptr<FrameSink>& sink)
    : GenericPlayerImpl(owner, std::move(url), std::move(device), format, sink) {}

BurstConstDelayPlayerImpl::~BurstConstDelayPlayerImpl() {
    // Stopped here, while this class's members and overrides still exist; by the time the base
    // destructor runs they are gone.
    stopThreads();
}

ReturnCode BurstConstDelayPlayerImpl::validateBeforeOpen() {
    // The threshold must lie strictly below the output buffer length: 200 against 200 is refused,
    // and so is any input buffer.
    if (inputBufferLength != 0 || readyThreshold >= outputBufferLength) {
        return ReturnCode::E_UNSUPPORTED;
    }
    return ReturnCode::OK;
}

ReturnCode BurstConstDelayPlayerImpl::validateBeforeBuffering() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ChainControl* control = chainControl();
        if (!control) {
            return ReturnCode::E_BADSTATE;
        }
        static_cast<void>(control->setDispatchMode(SilenceFeedMode::SILENCE_ONLY));
        // The burst aims a little below the ready threshold, for example 180 for a threshold of
        // 200. A refusal returns before any burst state is reset.
        const ReturnCode result = control->setTargetDelayMode(true, readyThreshold - kTargetMarginMs);
        if (result.code != ReturnCode::OK.code) {
            return result;
        }
    }
    poco_error(*logger, "receiving initial burst...");
    burstActive = true;
    burstStart = steadyMs();
    const int nominal = nominalRate();
    // Zero marks a slot as not yet measured, so clearing all of them keeps rates of an earlier run
    // out of the new average.
    rateCount = 0;
    rates.fill(0);
    lastSamples = 0;
    rateLow = rateBound(nominal, -1.0f);
    rateHigh = rateBound(nominal, 1.0f);
    return ReturnCode::OK;
}

int BurstConstDelayPlayerImpl::nominalRate() const {
    // Zero stands for an unknown rate; endBurst checks for it before dividing.
    if (!sourceInfo || sourceInfo->streams.empty()) {
        return 0;
    }
    return sourceInfo->streams.front()->getSampleRate();
}

void BurstConstDelayPlayerImpl::onTimer(std::uint64_t elapsedMs) {
    now = static_cast<std::int64_t>(elapsedMs);
}

void BurstConstDelayPlayerImpl::onPacketRead() {
    if (burstActive) {
        measureBurst();
    } else {
        compensate();
    }
}

void BurstConstDelayPlayerImpl::measureBurst() {
    const std::uint32_t time = steadyMs();
    // The 32-bit difference stays right across the wrap of the clock's low bits.
    const auto elapsed = static_cast<std::int32_t>(time - burstStart);
    // Too early to measure: burstStart and lastSamples stay as they are, so the samples of this
    // packet count in the next interval.
    if (elapsed < kMinIntervalMs) {
        return;
    }
    std::uint32_t samples = 0;
    {
        // The lock ends with this block because endBurst, called further down, takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex);
        const ChainControl* control = chainControl();
        if (!control) {
            poco_error(*logger, "could not get decoder counters");
            return;
        }
        samples = control->getDecoderCounters().samplesDelivered.load();
    }
    // In 64 bits: a burst of 2^31 / 1000 samples per interval (49 s at
    // 44.1 kHz) would wrap 32-bit arithmetic, possibly into the range.
    const std::int64_t rate = static_cast<std::int64_t>(samples - lastSamples) * 1000 / elapsed;
    // The three slots form a ring holding the latest intervals. 882 samples in 20 ms give 882 *
    // 1000 / 20 = 44100.
    rates[static_cast<std::size_t>(rateCount % 3)] = rate;
    ++rateCount;
    std::int64_t sum = 0;
    int measured = 0;
    for (const std::int64_t r : rates) {
        // Empty slots are left out of the divisor, so the first interval can already end the burst
        // by itself. Rates of 90000 and 46000 average 68000, which is still outside the range for
        // 44100.
        if (r != 0) {
            sum += r;
            ++measured;
        }
    }
    const std::int64_t average = measured == 0 ? 0 : sum / measured;
    // A rate above the range means data still arrives faster than it plays; one below it also
    // keeps the burst going. Either way the next interval starts from this measurement.
    if (average < rateLow || average > rateHigh) {
        burstStart = time;
        lastSamples = samples;
        return;
    }
    endBurst(average, samples);
}

void BurstConstDelayPlayerImpl::endBurst(std::int64_t averageRate, std::uint32_t samples) {
    poco_information(*logger, "have reached the desired sample rate");
    poco_information_f3(*logger, "%?d >= %?d <= %?d", rateLow, averageRate, rateHigh);
    const int nominal = nominalRate();
    // Uses the whole delivered count, not the last interval: 88200 samples at 44100 make 2000 ms.
    const std::int64_t burstMs = nominal == 0 ? 0 : static_cast<std::int64_t>(samples) * 1000 / nominal;
    poco_information_f1(*logger, "total burst size: %?d ms", burstMs);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ChainControl* control = chainControl()) {
            static_cast<void>(control->setTargetDelayMode(false, 0));
            static_cast<void>(control->setDispatchMode(SilenceFeedMode::FEED_WHEN_EMPTY));
        }
    }
    // Cleared last, so the chain has its normal settings before onPacketRead turns to compensate.
    burstActive = false;
}

void BurstConstDelayPlayerImpl::compensate() {
    if (compensationMode == CompensationMode::NONE) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The level is sampled on every packet, between checks too, so a check works on the mean
        // and not on one momentary value.
        levelSum += levelLocked(1000);
    }
    ++levelCount;
    const std::int64_t elapsed = now;
    if (nextCheck >= elapsed) {
        return;
    }
    const int threshold = readyThreshold;
    // Positive when the buffer is too low: a threshold of 200 and a mean level of 160 give 40.
    const long long error = threshold - std::llround(static_cast<double>(levelSum) / levelCount);
    levelSum = 0;
    levelCount = 0;

    std::lock_guard<std::mutex> compensationLock(compensationMutex);
    const unsigned int level = compensationLevel;
    // The mode is read again under compensationMutex, since setCompensationMode may have changed
    // it after the test at the top; hence the NONE case.
    switch (compensationMode.load()) {
    case CompensationMode::STEP: {
        nextCheck = elapsed + 1000;
        const long long max = std::llround(COMP_MAX_RATE[level] * 1000);
        // A quarter of the error per second closes the gap gradually: 40 asks for 10, unless the
        // level's maximum is smaller. Integer division turns errors of up to 3 either way into a
        // step of 0.
        const long long step = std::clamp(error / 4, -max, max);
        std::lock_guard<std::mutex> lock(mutex);
        if (ChainControl* control = chainControl()) {
            static_cast<void>(control->addCompensation(step, 1000));
        }
        break;
    }
    case CompensationMode::AVERAGE:
        nextCheck = elapsed + 10000;
        adaptAverage(error);
        break;
    case CompensationMode::NONE:
        break;
    }
}

// Caller holds compensationMutex but not mutex, which is taken here around the chain call. With a
// threshold of 1000, an error of 1 is inside the dead band and clears the rate; 15 sets one step
// from zero and then holds it; 30 adds another step at each check.
void BurstConstDelayPlayerImpl::adaptAverage(long long error) {
    const double relative = static_cast<double>(error) / readyThreshold;
    const double step = AVG_COMP_STEP[compensationLevel];
    if (std::fabs(relative) <= kAverageDeadBand) {
        if (avgCompRate != 0) {
            avgCompRate = 0;
            std::lock_guard<std::mutex> lock(mutex);
            applyAverageRate();
        }
        return;
    }
    const bool large = std::fabs(relative) > kLargeError;
    const double sign = relative > 0 ? 1.0 : -1.0;
    if (avgCompRate * sign < 0) {
        // The error changed sign: start again from one step of the new sign.
        avgCompRate = sign * step;
    } else if (avgCompRate == 0 || large) {
        avgCompRate += sign * step;
    } else {
        // A moderate error with a rate of the right sign already in force: that rate is left to
        // work, as raising it further would risk overshooting.
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    applyAverageRate();
}

// Caller holds mutex. The chain gets a factor around 1, so a stored rate of 0.002 is passed as
// 1.002; zero switches the correction off instead of passing a factor of 1.
void BurstConstDelayPlayerImpl::applyAverageRate() {
    if (ChainControl* control = chainControl()) {
        if (avgCompRate != 0) {
            static_cast<void>(control->setAvgCompRate(true, 1 + avgCompRate));
        } else {
            static_cast<void>(control->setAvgCompRate(false, 0.0));
        }
    }
}

ReturnCode BurstConstDelayPlayerImpl::setCompensationLevel(unsigned int level) {
    // compensate and adaptAverage index their tables with the stored level without another check,
    // so a bad value must stop here. The previous level then stays in force.
    if (level >= COMP_MAX_RATE.size()) {
        poco_error_f1(*logger, "invalid value for compensation level: %?d", level);
        return ReturnCode::E_BADVAL;
    }
    compensationLevel = level;
    poco_information_f1(*logger, "set compensation level to %?d", level);
    return ReturnCode::OK;
}

void BurstConstDelayPlayerImpl::setCompensationMode(CompensationMode mode) {
    std::lock_guard<std::mutex> compensationLock(compensationMutex);
    // The chain keeps an average rate until told otherwise, and the other modes do not reset it,
    // so it is switched off on leaving AVERAGE. Holding compensationMutex keeps a running check
    // from setting it again in between.
    if (compensationMode == CompensationMode::AVERAGE && mode != CompensationMode::AVERAGE) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ChainControl* control = chainControl()) {
            static_cast<void>(control->setAvgCompRate(false, 0.0));
        }
    }
    poco_information_f1(*logger, "set compensation mode to %?d", static_cast<int>(mode));
    compensationMode = mode;
}

BurstConstDelayPlayer::BurstConstDelayPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate) {
    setImpl(std::make_unique<BurstConstDelayPlayerImpl>(
        this, url, alsaDevice, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, sampleRate), nullptr));
}

BurstConstDelayPlayer::~BurstConstDelayPlayer() = default;

ReturnCode BurstConstDelayPlayer::setCompensationLevel(unsigned int level) {
    return impl().setCompensationLevel(level);
}

void BurstConstDelayPlayer::setCompensationMode(CompensationMode mode) {
    impl().setCompensationMode(mode);
}

BurstConstDelayPlayerImpl& BurstConstDelayPlayer::impl() {
    // The downcast relies on the constructor having installed a BurstConstDelayPlayerImpl; setting
    // another implementation type would make it undefined behaviour.
    return static_cast<BurstConstDelayPlayerImpl&>(GenericPlayer::impl());
}

const BurstConstDelayPlayerImpl& BurstConstDelayPlayer::impl() const {
    return static_cast<const BurstConstDelayPlayerImpl&>(GenericPlayer::impl());
}

} // namespace vela
