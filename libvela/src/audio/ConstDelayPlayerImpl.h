#pragma once

#include "audio/DelayTracker.h"
#include "audio/GenericPlayerImpl.h"

#include <atomic>
#include <cstdint>

namespace vela {

/// The constant-delay check behind ConstDelayPlayer: after every good read
/// from the first one while PLAYING, the level feeds a DelayTracker whose
/// steps go to the chain and whose sync state sets the internal mask; while
/// out of sync the chain's buffer is also held at the target at most.
class ConstDelayPlayerImpl : public GenericPlayerImpl {
public:
    ConstDelayPlayerImpl(const ObjectBase* owner, std::string url, std::string device, const FrameFormat& format,
                         const std::shared_ptr<FrameSink>& sink);
    ~ConstDelayPlayerImpl() override;

    void onPacketRead() override;
    void onTimer(std::uint64_t elapsedMs) override;
    ReturnCode validateBeforeOpen() override;

    ReturnCode setMaxDelta(int ms);

private:
    /// Under `mutex`: caps the chain's buffer at the target while out of sync.
    void capDelayWhileOutOfSync();

    /// Set by the first good read while PLAYING, cleared by `open`.
    std::atomic<bool> active{false};
    std::atomic<int> maxDelta{30};
    std::atomic<std::int64_t> now{0};
    DelayTracker tracker; ///< Worker thread, and `open` while STOPPED.
};

} // namespace vela
