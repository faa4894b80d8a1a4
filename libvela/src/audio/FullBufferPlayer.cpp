/*
 * Keeps a player's chain nearly full from the worker's packet loop. After a read, onPacketRead
 * lets watchRefill switch between silence and audio, then sums the level; once a second evaluate
 * turns the average into a rate step or a one-off correction. The timer only supplies the time.
 * The chain is reached under the inherited mutex, which watchRefill, evaluate, correctOnce and
 * applyRate take for themselves, so none of them may be called with it held.
 */
#include "audio/FullBufferPlayer.h"

#include "audio/ChainControl.h"
#include "audio/FullBufferPlayerImpl.h"

#include <Poco/Logger.h>

#include <cmath>

namespace vela {

namespace {

constexpr double kRateStep = 0.00025;
constexpr double kRateCeiling = 0.0125;
constexpr double kRateFloor = 0.005;
constexpr double kTargetFill = 0.99;
constexpr long long kLargeDiffUs = 4003;
constexpr long long kMaxCorrectionUs = 1000;

} // namespace

FullBufferPlayerImpl::FullBufferPlayerImpl(const ObjectBase* owner, std::string url, std::string device,
                                           const FrameFormat& format, const std::shared_ptr<FrameSink>& sink)
    : GenericPlayerImpl(owner, std::move(url), std::move(device), format, sink) {}

FullBufferPlayerImpl::~FullBufferPlayerImpl() {
    // Must happen in this destructor: once it returns, the fields and overrides that the threads
    // use are gone.
    stopThreads();
}

void FullBufferPlayerImpl::onTimer(std::uint64_t elapsedMs) {
    now = static_cast<std::int64_t>(elapsedMs);
}

void FullBufferPlayerImpl::onPacketRead() {
    long long levelMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        levelMs = levelLocked(1000);
    }
    // The lock is released first because watchRefill may take the same non-recursive mutex.
    watchRefill(levelMs);
    {
        std::lock_guard<std::mutex> lock(mutex);
        levelSumUs += levelLocked(1000000);
    }
    ++levelCount;
    const std::int64_t elapsed = now;
    if (elapsed < nextCheck) {
        return;
    }
    // After a gap of several seconds this leaves one evaluation, not one per second missed.
    while (nextCheck <= elapsed) {
        nextCheck += 1000;
    }
    evaluate();
}

void FullBufferPlayerImpl::watchRefill(long long levelMs) {
    // With a threshold of 2000 ms, a level of 199 ms gives 9 percent and starts a refill, while
    // 200 ms gives 10 and does not; ending the refill takes more than 2000 ms.
    const int threshold = readyThreshold;
    const long long percent = threshold == 0 ? 0 : levelMs * 100 / threshold;
    if (refilling && levelMs > threshold) {
        poco_notice_f1(*logger, "buffer refill complete (lv=%dms). resuming audio", static_cast<int>(levelMs));
        refilling = false;
        std::lock_guard<std::mutex> lock(mutex);
        if (ChainControl* control = chainControl()) {
            static_cast<void>(control->setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA));
        }
    } else if (!refilling && percent <= 9) {
        refilling = true;
        poco_notice_f2(*logger, "buffer level critical. start filling - lv=%dms th=%dms", static_cast<int>(levelMs),
                       threshold);
        std::lock_guard<std::mutex> lock(mutex);
        if (ChainControl* control = chainControl()) {
            static_cast<void>(control->setDispatchMode(SilenceFeedMode::SILENCE_ONLY));
        }
    }
}

void FullBufferPlayerImpl::evaluate() {
    const long long averageUs = std::llround(static_cast<double>(levelSumUs) / levelCount);
    long long sizeUs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const ChainControl* control = chainControl()) {
            sizeUs = control->getBufferSize(1000000);
        } else {
            poco_error_f1(*logger, "cannot get buffer size. state=%d chain=null", static_cast<int>(state.load()));
        }
    }
    levelSumUs = 0;
    levelCount = 0;
    const double fill = static_cast<double>(averageUs) / static_cast<double>(sizeUs);
    bool rateChanged = false;
    // An average of 1020000 us in a 1200000 us buffer is 0.85, so a stretch of 0 grows to 0.00025,
    // applied as ratio 1.00025. At the ceiling the one-off correction takes over.
    if (fill < 0.90) {
        if (compRate < kRateCeiling) {
            compRate += kRateStep;
            rateChanged = true;
        }
    } else if (fill <= 0.95) {
        // in the band: only one-off corrections
    } else if (fill < kTargetFill) {
        // In this band the stretch falls only to about the floor; above 99 % it may fall to zero.
        if (compRate > kRateFloor) {
            compRate -= kRateStep;
            rateChanged = true;
        }
    } else if (fill > kTargetFill) {
        if (compRate > 0) {
            compRate -= kRateStep;
            rateChanged = true;
        } else {
            // Clears the small negative value left when a rounding residue above zero was stepped
            // down once more.
            compRate = 0;
        }
    }
    if (rateChanged) {
        applyRate();
    } else {
        correctOnce(averageUs, sizeUs);
    }
}

void FullBufferPlayerImpl::correctOnce(long long averageUs, long long sizeUs) {
    const long long diff = std::llround(static_cast<double>(sizeUs) * kTargetFill) - averageUs;
    // A size of 1200000 us aims at 1188000: an average of 1186000 is 2000 short and adds 500 us,
    // one of 1180000 adds the full 1000.
    long long amount = diff / 4;
    if (diff > kLargeDiffUs) {
        amount = kMaxCorrectionUs;
    } else if (diff < -kLargeDiffUs) {
        amount = -kMaxCorrectionUs;
    }
    if (amount == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (ChainControl* control = chainControl()) {
        static_cast<void>(control->addCompensation(amount, 1000000));
    }
}

void FullBufferPlayerImpl::applyRate() {
    std::lock_guard<std::mutex> lock(mutex);
    ChainControl* control = chainControl();
    if (compRate > 0) {
        poco_information_f1(*logger, "average compensation --> x%.4f speed", 1 + compRate);
        if (control) {
            static_cast<void>(control->setAvgCompRate(true, 1 + compRate));
        }
    } else {
        poco_information(*logger, "average compensation disabled");
        if (control) {
            static_cast<void>(control->setAvgCompRate(false, 0.0));
        }
    }
}

FullBufferPlayer::FullBufferPlayer(const std::string& url, const FrameFormat& format,
                                   const std::shared_ptr<FrameSink>& sink) {
    setImpl(std::make_unique<FullBufferPlayerImpl>(this, url, "", format, sink));
}

FullBufferPlayer::FullBufferPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate) {
    // Only the sample rate is the caller's; layout and sample format are fixed.
    setImpl(std::make_unique<FullBufferPlayerImpl>(
        this, url, alsaDevice, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, sampleRate), nullptr));
}

FullBufferPlayer::~FullBufferPlayer() = default;

FullBufferPlayerImpl& FullBufferPlayer::impl() {
    // The cast holds because both constructors install a FullBufferPlayerImpl; a subclass that
    // sets another type would break it.
    return static_cast<FullBufferPlayerImpl&>(GenericPlayer::impl());
}

const FullBufferPlayerImpl& FullBufferPlayer::impl() const {
    return static_cast<const FullBufferPlayerImpl&>(GenericPlayer::impl());
}

} // namespace vela
