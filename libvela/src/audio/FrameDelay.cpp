/*
 * Delays audio by queueing frames and comparing their summed duration with the delay, both in
 * units of the timebase. A write appends its frame and, once the sum reaches the delay, sends one
 * frame from the front. Drain sends the queued frames in order, while flush drops them.
 */
#include "audio/FrameDelay.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/Rational.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cmath>
#include <cstdint>
#include <deque>

namespace vela {

class FrameDelay::Impl : public FrameSinkImpl, public FrameSourceImpl {
public:
    Impl(const std::string& name, Poco::Logger* logger, unsigned delayMs);

    void drain() override;
    void flush() override { frames.clear(); }
    ReturnCode writeFrame(AudioFrame& frame) override;

    void setTimebase(const Rational& timeBase);

private:
    std::int64_t duration(const AudioFrame& frame) const;
    /// Takes the oldest held frame off and writes it below.
    ReturnCode sendOldest();

    const unsigned delayMs;
    std::int64_t delay = 0;
    std::int64_t held = 0;
    std::deque<AudioFrame> frames;
    Rational timeBase{1, 90000};
};

FrameDelay::Impl::Impl(const std::string& name, Poco::Logger* logger, unsigned ms)
    : FrameSinkImpl(name, logger),
      FrameSourceImpl(name, logger),
      delayMs(ms) {
    sourceSide = this;
    setTimebase(timeBase);
    if (logger->information()) {
        poco_information(*logger, Poco::format("using a frame delay of %?d ms", delayMs));
    }
}

void FrameDelay::Impl::setTimebase(const Rational& base) {
    timeBase = base;
    const double unit = static_cast<double>(base.numerator) / static_cast<double>(base.denominator);
    // 40 ms at 1/90000 gives 0.04 * 90000 = 3600 units; rounding absorbs the floating-point error
    // of the division.
    delay = std::llround(delayMs * 0.001 / unit);
}

std::int64_t FrameDelay::Impl::duration(const AudioFrame& frame) const {
    // 1024 samples at 48000 Hz are 1920 units of 1/90000 s. A frame gives the same value on entry
    // and exit only while the timebase stays the same; otherwise held would drift.
    return av_rescale_q(frame.frame->nb_samples, AVRational{1, frame.frame->sample_rate},
                        AVRational{timeBase.numerator, timeBase.denominator});
}

ReturnCode FrameDelay::Impl::sendOldest() {
    AudioFrame oldest = std::move(frames.front());
    // The frame leaves the queue before the write, so a sink that throws does not cause it to be
    // sent twice.
    frames.pop_front();
    held -= duration(oldest);
    frameCount += oldest.frame->nb_samples;
    return sink ? sink->writeFrame(oldest) : ReturnCode::OK;
}

ReturnCode FrameDelay::Impl::writeFrame(AudioFrame& frame) {
    if (frame.frame == nullptr) {
        return ReturnCode::E_BADVAL;
    }
    frames.push_back(frame);
    held += duration(frame);
    // With a delay of 3600 and frames of 1920, the first write keeps its frame; the second reaches
    // 3840 and sends the first, leaving 1920.
    if (held < delay) {
        return ReturnCode::OK;
    }
    return sendOldest();
}

void FrameDelay::Impl::drain() {
    while (!frames.empty()) {
        // The sink's result is dropped so that a refused frame does not keep the later ones in the
        // queue.
        static_cast<void>(sendOldest());
    }
    poco_information(*FrameSinkImpl::logger, "drain complete.");
}

FrameDelay::FrameDelay(unsigned delayMs)
    : ObjectBase("frame-delay"),
      impl(std::make_unique<Impl>(getObjectName(), &getLogger(), delayMs)) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

FrameDelay::~FrameDelay() = default;

void FrameDelay::setTimebase(const Rational& timeBase) {
    impl->setTimebase(timeBase);
}

} // namespace vela
