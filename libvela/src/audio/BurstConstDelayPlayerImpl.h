#pragma once

#include "audio/BurstConstDelayPlayer.h"
#include "audio/GenericPlayerImpl.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vela {

/// The burst measurement and the compensation behind BurstConstDelayPlayer.
/// Lock order: `compensationMutex`, then the player's `mutex`.
class BurstConstDelayPlayerImpl : public GenericPlayerImpl {
public:
    using CompensationMode = BurstConstDelayPlayer::CompensationMode;

    /// Largest one-off correction per second (× 1000 ms) and the change of the
    /// continuous correction per adaptation, by compensation level.
    static constexpr std::array<double, 5> COMP_MAX_RATE{0.001, 0.002, 0.003, 0.005, 0.01};
    static constexpr std::array<double, 5> AVG_COMP_STEP{0.00005, 0.00025, 0.0005, 0.0025, 0.005};

    BurstConstDelayPlayerImpl(const ObjectBase* owner, std::string url, std::string device, const FrameFormat& format,
                              const std::shared_ptr<FrameSink>& sink);
    ~BurstConstDelayPlayerImpl() override;

    ReturnCode validateBeforeOpen() override;
    /// Starts the burst phase.
    ReturnCode validateBeforeBuffering() override;
    void onTimer(std::uint64_t elapsedMs) override;
    void onPacketRead() override;

    ReturnCode setCompensationLevel(unsigned int level);
    void setCompensationMode(CompensationMode mode);

private:
    void measureBurst();
    void endBurst(std::int64_t averageRate, std::uint32_t samples);
    void compensate();
    void adaptAverage(long long error);
    /// Under `mutex`: the continuous correction in force to the chain.
    void applyAverageRate();
    int nominalRate() const;

    // The worker's own, but for `now` and the compensation settings.
    std::atomic<bool> burstActive{false};
    std::uint32_t lastSamples = 0;
    std::uint32_t burstStart = 0; ///< low 32 bits of the steady clock in ms
    int rateLow = 0;
    int rateHigh = 0;
    int rateCount = 0;
    std::array<std::int64_t, 3> rates{};
    std::int64_t levelSum = 0;
    int levelCount = 0;
    std::atomic<std::int64_t> now{0};
    std::int64_t nextCheck = 0;
    std::mutex compensationMutex;
    double avgCompRate = 0.0;                                               ///< Protected by compensationMutex.
    std::atomic<CompensationMode> compensationMode{CompensationMode::STEP}; ///< Written under compensationMutex.
    std::atomic<unsigned int> compensationLevel{2};
};

} // namespace vela
