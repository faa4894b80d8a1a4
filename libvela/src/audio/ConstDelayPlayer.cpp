#include "audio/ConstDelayPlayer.h"

#include "audio/ChainControl.h"
#include "audio/ConstDelayPlayerImpl.h"

namespace vela {

ConstDelayPlayerImpl::ConstDelayPlayerImpl(const ObjectBase* owner, std::string url, std::string device,
                                           const FrameFormat& format, const std::shared_ptr<FrameSink>& sink)
    : GenericPlayerImpl(owner, std::move(url), std::move(device), format, sink),
      tracker(*logger) {
    std::lock_guard<std::mutex> lock(mutex);
    internalMask = 0; // muted until in sync
    applyMasks();
}

ConstDelayPlayerImpl::~ConstDelayPlayerImpl() {
    stopThreads();
}

ReturnCode ConstDelayPlayerImpl::validateBeforeOpen() {
    if (inputBufferLength != 0 || outputBufferLength < 500 || readyThreshold < 20) {
        return ReturnCode::E_UNSUPPORTED;
    }
    std::lock_guard<std::mutex> lock(mutex);
    internalMask = 0;
    applyMasks();
    active = false;
    tracker.resetSync();
    return ReturnCode::OK;
}

void ConstDelayPlayerImpl::onTimer(std::uint64_t elapsedMs) {
    now = static_cast<std::int64_t>(elapsedMs);
}

void ConstDelayPlayerImpl::onPacketRead() {
    if (!active) {
        if (state != State::PLAYING) {
            return;
        }
        active = true;
        std::lock_guard<std::mutex> lock(mutex);
        capDelayWhileOutOfSync();
    }
    long long level = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        level = levelLocked(1000);
    }
    const auto evaluation = tracker.addLevel(level, now, readyThreshold, maxDelta);
    if (!evaluation) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (ChainControl* control = chainControl()) {
        static_cast<void>(control->addCompensation(evaluation->stepMs, 1000));
    }
    if (evaluation->syncChanged) {
        internalMask = tracker.isOutOfSync() ? 0.0 : 1.0;
        applyMasks();
        capDelayWhileOutOfSync();
    }
}

// A device that starts late (a sound server takes a second or two) or stalls
// leaves the buffer far above the target, and the reads behind it wait in
// the socket: at 13 ms a second that took minutes to steer back. While out of
// sync the output is muted anyway, so the buffer keeps the target at most by
// dropping its oldest audio, and the reads go on.
void ConstDelayPlayerImpl::capDelayWhileOutOfSync() {
    if (ChainControl* control = chainControl()) {
        const bool cap = tracker.isOutOfSync();
        static_cast<void>(control->setTargetDelayMode(cap, cap ? readyThreshold.load() : 0));
    }
}

ReturnCode ConstDelayPlayerImpl::setMaxDelta(int ms) {
    if (state != State::STOPPED) {
        return ReturnCode::E_BADSTATE;
    }
    maxDelta = ms;
    return ReturnCode::OK;
}

ConstDelayPlayer::ConstDelayPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate) {
    setImpl(std::make_unique<ConstDelayPlayerImpl>(
        this, url, alsaDevice, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, sampleRate), nullptr));
}

ConstDelayPlayer::ConstDelayPlayer(const std::string& url, const FrameFormat& format,
                                   const std::shared_ptr<FrameSink>& sink) {
    setImpl(std::make_unique<ConstDelayPlayerImpl>(this, url, "", format, sink));
}

ConstDelayPlayer::~ConstDelayPlayer() = default;

ReturnCode ConstDelayPlayer::setMaxDelta(int ms) {
    return impl().setMaxDelta(ms);
}

ConstDelayPlayerImpl& ConstDelayPlayer::impl() {
    return static_cast<ConstDelayPlayerImpl&>(GenericPlayer::impl());
}

const ConstDelayPlayerImpl& ConstDelayPlayer::impl() const {
    return static_cast<const ConstDelayPlayerImpl&>(GenericPlayer::impl());
}

} // namespace vela
