#include "FrameFactory.h"

#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <stdexcept>

namespace vela::test {

namespace {

constexpr int kRampModulo = 1 << 15;

// Address of one sample, planar or interleaved.
std::uint8_t* sampleAddress(const AVFrame* frame, int channel, int index) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int size = av_get_bytes_per_sample(format);
    if (av_sample_fmt_is_planar(format)) {
        return frame->extended_data[channel] + static_cast<std::size_t>(index) * size;
    }
    const int channels = compat::frameChannels(frame);
    return frame->extended_data[0] + (static_cast<std::size_t>(index) * channels + channel) * size;
}

} // namespace

int rampValue(std::int64_t index) {
    return static_cast<int>(index % kRampModulo);
}

int patternValue(SamplePattern pattern, int channel, std::int64_t index) {
    switch (pattern) {
    case SamplePattern::SILENCE:
        return 0;
    case SamplePattern::RAMP:
        return rampValue(index);
    case SamplePattern::INVERTED_RIGHT:
        return channel == 1 ? -rampValue(index) : rampValue(index);
    }
    return 0;
}

AudioFrame allocateFrame(const FrameFormat& format, int nbSamples, std::int64_t pts) {
    AudioFrame audio;
    AVFrame* frame = audio.frame;
    frame->format = format.avSampleFormat();
    frame->sample_rate = format.sampleRate();
    frame->nb_samples = nbSamples;
    frame->pts = pts;
    compat::setFrameLayout(frame, format.avChannelLayout());
    if (av_frame_get_buffer(frame, 0) < 0) {
        throw std::runtime_error("allocateFrame: av_frame_get_buffer failed");
    }
    return audio;
}

AudioFrame makeFrame(const FrameFormat& format, int nbSamples, std::int64_t pts, SamplePattern pattern,
                     std::int64_t firstIndex) {
    AudioFrame audio = allocateFrame(format, nbSamples, pts);
    AVFrame* frame = audio.frame;
    for (int channel = 0; channel < format.numChannels(); ++channel) {
        for (int i = 0; i < nbSamples; ++i) {
            const int value = patternValue(pattern, channel, firstIndex + i);
            std::uint8_t* at = sampleAddress(frame, channel, i);
            switch (format.sampleFormat()) {
            case SampleFormat::S16I:
            case SampleFormat::S16P:
                *reinterpret_cast<std::int16_t*>(at) = static_cast<std::int16_t>(value);
                break;
            case SampleFormat::S32I:
                *reinterpret_cast<std::int32_t*>(at) = value * 65536;
                break;
            case SampleFormat::FLTP:
                *reinterpret_cast<float*>(at) = static_cast<float>(value) / 32768.0f;
                break;
            case SampleFormat::NONE:
                break;
            }
        }
    }
    return audio;
}

double sampleAt(const AVFrame* frame, int channel, int index) {
    const std::uint8_t* at = sampleAddress(frame, channel, index);
    switch (static_cast<AVSampleFormat>(frame->format)) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        return *reinterpret_cast<const std::int16_t*>(at);
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        return *reinterpret_cast<const std::int32_t*>(at) / 65536.0;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        return *reinterpret_cast<const float*>(at) * 32768.0;
    default:
        throw std::invalid_argument("sampleAt: unsupported sample format");
    }
}

int firstMismatch(const AVFrame* frame, SamplePattern pattern, std::int64_t firstIndex) {
    const int channels = compat::frameChannels(frame);
    for (int i = 0; i < frame->nb_samples; ++i) {
        for (int channel = 0; channel < channels; ++channel) {
            if (std::fabs(sampleAt(frame, channel, i) - patternValue(pattern, channel, firstIndex + i)) > 0.5) {
                return i;
            }
        }
    }
    return -1;
}

} // namespace vela::test
