/*
 * Limits PCM samples to a symmetric level and passes the frames on to the attached sink. One Impl
 * is both the sink that receives frames and the source that forwards them. Its constructor picks
 * the clipping routine for the sample format once, and writeFrame() runs that routine with the
 * current level before delivery. The level is an atomic linear factor, so it may be changed while
 * another thread is writing.
 */
#include "audio/AudioClipper.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>

namespace vela {

namespace {

// Clamps n samples, `stride` apart, whose magnitude relative to full scale
// exceeds `level`; integer limits are truncated toward zero.
template <typename Sample> void clipSamples(Sample* samples, int n, int stride, double level, double fullScale) {
    if (std::is_integral_v<Sample> && level >= 1.0) {
        return; // no integer sample exceeds full scale (and the limit would not fit)
    }
    // A level of 0.3 on 16-bit samples gives 0.3 * 32768 = 9830.4, so the limits are 9830 and
    // -9830.
    const auto high = static_cast<Sample>(level * fullScale);
    const auto low = static_cast<Sample>(-(level * fullScale));
    for (int j = 0; j < n; ++j) {
        Sample& s = samples[static_cast<std::ptrdiff_t>(j) * stride];
        // Comparing in double keeps the most negative integer correct: -32768 becomes a magnitude
        // of 1.0, whereas its 16-bit negation would not fit.
        if (std::fabs(static_cast<double>(s) / fullScale) > level) {
            s = s >= 0 ? high : low;
        }
    }
}

} // namespace

class AudioClipper::Impl : public FrameSinkImpl, public FrameSourceImpl {
public:
    Impl(const std::string& name, Poco::Logger* logger, const FrameFormat& format);

    void drain() override {}
    void flush() override {}
    ReturnCode writeFrame(AudioFrame& frame) override;

    void setLevel(double levelDb);

private:
    using Routine = void (Impl::*)(AVFrame* frame, double level);

    template <typename Sample> void clipFrame(AVFrame* frame, double level, int expectedSize, double fullScale);
    void writeFrameS16(AVFrame* frame, double level) { clipFrame<std::int16_t>(frame, level, 2, 32768.0); }
    void writeFrameS32(AVFrame* frame, double level) { clipFrame<std::int32_t>(frame, level, 4, 2147483648.0); }
    void writeFrameFlt(AVFrame* frame, double level) { clipFrame<float>(frame, level, 4, 1.0); }
    void checkFrame(const AVFrame* frame, int channels, int expectedSize) const;

    const FrameFormat format;
    const std::int32_t sampleSize;
    // Distance between two samples of one channel: 1 in a planar buffer, the channel count in an
    // interleaved one.
    const std::int32_t sampleStride;
    Routine routine = nullptr;
    std::atomic<double> clipLevel{1.0};
};

AudioClipper::Impl::Impl(const std::string& name, Poco::Logger* logger, const FrameFormat& stageFormat)
    : FrameSinkImpl(name, logger),
      FrameSourceImpl(name, logger),
      format(stageFormat),
      sampleSize(stageFormat.sampleSize()),
      sampleStride(stageFormat.isPlanar() ? 1 : stageFormat.numChannels()) {
    sourceSide = this;
    switch (format.sampleFormat()) {
    case SampleFormat::S16I:
    case SampleFormat::S16P:
        routine = &Impl::writeFrameS16;
        break;
    case SampleFormat::S32I:
        routine = &Impl::writeFrameS32;
        break;
    case SampleFormat::FLTP:
        routine = &Impl::writeFrameFlt;
        break;
    default:
        throw UnsupportedException("unsupported sample format: " + getSampleFormatName(format.sampleFormat()));
    }
}

// A mismatch is a caller error and leaves writeFrame() as an exception, not as a return code. It
// is found before the buffers are made writable, so a refused frame is neither copied nor changed.
void AudioClipper::Impl::checkFrame(const AVFrame* frame, int channels, int expectedSize) const {
    if (frame->format != format.avSampleFormat()) {
        throw InvalidArgumentsException("wrong sample format");
    }
    if (channels != format.numChannels()) {
        throw InvalidArgumentsException("wrong number of channels");
    }
    if (sampleSize != expectedSize) {
        throw InvalidArgumentsException("wrong sample size");
    }
}

template <typename Sample>
void AudioClipper::Impl::clipFrame(AVFrame* frame, double level, int expectedSize, double fullScale) {
    const int channels = compat::frameChannels(frame);
    if (channels < 1) {
        return;
    }
    checkFrame(frame, channels, expectedSize);
    // Other holders of these buffers (replicator branches, held copies) keep
    // their samples: a shared buffer is copied, an unshared one clipped in place.
    if (av_frame_make_writable(frame) < 0) {
        throw std::bad_alloc();
    }
    // Interleaved channels all live in plane 0, channel i starting at sample i: for stereo,
    // channel 1 visits samples 1, 3, 5 and so on. extended_data also covers planar frames with
    // more channels than the fixed data array can hold.
    for (int i = 0; i < channels; ++i) {
        Sample* samples = format.isPlanar() ? reinterpret_cast<Sample*>(frame->extended_data[i])
                                            : reinterpret_cast<Sample*>(frame->extended_data[0]) + i;
        clipSamples(samples, frame->nb_samples, sampleStride, level, fullScale);
    }
}

ReturnCode AudioClipper::Impl::writeFrame(AudioFrame& frame) {
    if (frame.frame != nullptr) {
        (this->*routine)(frame.frame, clipLevel.load());
        frameCount += frame.frame->nb_samples;
    }
    // An empty AudioFrame is forwarded too, unclipped and uncounted; without a sink the frame is
    // simply dropped and OK returned.
    return sink ? sink->writeFrame(frame) : ReturnCode::OK;
}

void AudioClipper::Impl::setLevel(double levelDb) {
    poco_information(*FrameSinkImpl::logger, Poco::format("New clip level: %fdB", levelDb));
    // Converts decibels to an amplitude factor: 0 dB gives 1.0 and -20 dB gives 0.1. At 0 dB
    // integer samples pass untouched, while float samples beyond 1.0 are still clamped.
    clipLevel = std::pow(10.0, levelDb / 20.0);
}

AudioClipper::AudioClipper(const FrameFormat& format)
    : ObjectBase("frame-clipper"),
      impl(std::make_unique<Impl>(getObjectName(), &getLogger(), format)) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

AudioClipper::~AudioClipper() = default;

void AudioClipper::setClippLevel(double levelDb) {
    impl->setLevel(levelDb);
}

} // namespace vela
