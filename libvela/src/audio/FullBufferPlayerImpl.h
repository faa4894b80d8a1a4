#pragma once

#include "audio/GenericPlayerImpl.h"

#include <atomic>
#include <cstdint>

namespace vela {

/// The buffer watch behind FullBufferPlayer, run after every good read. No
/// field is reset by `open` or `stop`: a reopened player goes on where it was.
class FullBufferPlayerImpl : public GenericPlayerImpl {
public:
    FullBufferPlayerImpl(const ObjectBase* owner, std::string url, std::string device, const FrameFormat& format,
                         const std::shared_ptr<FrameSink>& sink);
    ~FullBufferPlayerImpl() override;

    void onPacketRead() override;
    void onTimer(std::uint64_t elapsedMs) override;

private:
    void watchRefill(long long levelMs);
    /// The once-a-second evaluation of the average fill.
    void evaluate();
    void correctOnce(long long averageUs, long long sizeUs);
    void applyRate();

    // The worker's own, but for `now`.
    bool refilling = true; // changes no mode until the first level above the threshold
    std::atomic<std::int64_t> now{0};
    std::int64_t nextCheck = 1000;
    double compRate = 0.0;
    std::int64_t levelSumUs = 0;
    int levelCount = 0;
};

} // namespace vela
