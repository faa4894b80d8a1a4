/*
 * Holds what both resampling algorithms share around one libswresample context, and the public
 * class that forwards to the chosen one. A frame's path starts with autoInitialize(), which sets
 * up the input format if nothing has done so yet; prepareOutput() then stamps and allocates the
 * output frame, and deliver() counts it and hands it to the sink. A failed conversion ends in
 * conversionFailed() instead. The mutex guards the initialised flag and the compensation counters,
 * which other threads may query.
 */
#include "audio/AudioResampler.h"

#include "audio/AudioResamplerImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"
#include "audio/FrameSink.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <new>

namespace vela {

AudioResamplerImpl::AudioResamplerImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& output)
    : FrameSinkImpl(name, logger),
      FrameSourceImpl(name, logger),
      swr(swr_alloc()),
      outputFormat(output) {
    if (!swr) {
        throw std::bad_alloc();
    }
    sourceSide = this;
}

AudioResamplerImpl::~AudioResamplerImpl() = default;

// Options take effect in swr_init(), so they are all set before it; its result, negative on
// failure, goes back to the caller.
int AudioResamplerImpl::configure(const FrameFormat& input, bool firstPtsZero) {
    const int outputRate = outputFormat.sampleRate();
    compat::setSwrInputLayout(swr.get(), input.avChannelLayout());
    av_opt_set_int(swr.get(), "in_sample_rate", input.sampleRate(), 0);
    av_opt_set_sample_fmt(swr.get(), "in_sample_fmt", input.avSampleFormat(), 0);
    compat::setSwrOutputLayout(swr.get(), outputFormat.avChannelLayout());
    av_opt_set_int(swr.get(), "out_sample_rate", outputRate, 0);
    av_opt_set_sample_fmt(swr.get(), "out_sample_fmt", outputFormat.avSampleFormat(), 0);
    // "async" also raises max_soft_comp inside swr_init.
    av_opt_set_int(swr.get(), "async", outputRate / 2, 0);
    if (firstPtsZero) {
        // Assuming a first timestamp of 0 makes swresample pad with silence or trim at the start
        // when the stream begins elsewhere.
        av_opt_set_int(swr.get(), "first_pts", 0, 0);
    }
    // With min_comp this small every timestamp shift is compensated.
    av_opt_set_double(swr.get(), "min_comp", 1e-6, 0);
    // Differences above one second are corrected by dropping samples or inserting silence, smaller
    // ones by stretching or squeezing the audio.
    av_opt_set_double(swr.get(), "min_hard_comp", 1.0, 0);
    // Forces the resampler on even when input and output rates are equal.
    av_opt_set(swr.get(), "flags", "+res", 0);
    av_opt_set(swr.get(), "max_soft_comp", "0.25", 0);
    av_opt_set(swr.get(), "comp_duration", "1.0", 0);
    return swr_init(swr.get());
}

ReturnCode AudioResamplerImpl::autoInitialize(const AudioFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (initialized) {
            return ReturnCode::OK;
        }
    }
    poco_information(log(), "auto-initialize with first frame...");
    // The lock is released by now; any non-zero result is logged with its code and reaches the
    // writer as E_BADVAL.
    const int result = initialize(FrameFormat(frame.frame));
    if (result != 0) {
        poco_error(log(), Poco::format("failed to initialize with input frame format. error=%d", result));
        return ReturnCode::E_BADVAL;
    }
    return ReturnCode::OK;
}

void AudioResamplerImpl::describeOutput(AVFrame* out) const {
    out->format = outputFormat.avSampleFormat();
    out->sample_rate = outputFormat.sampleRate();
    compat::setFrameLayout(out, outputFormat.avChannelLayout(), outputFormat.numChannels());
}

int AudioResamplerImpl::prepareOutput(AVFrame* out, SwrContext* context, int inputCount) {
    describeOutput(out);
    // Counts in units of 1/(input rate × output rate) s: at 48000 in and 44100 out, 44100 samples
    // already output give 44100 × 48000 = 2116800000, exactly one second.
    out->pts = out->pkt_dts = outputSamples * inputFormat.sampleRate();
    // This is an upper bound that includes samples buffered in the context, so nb_samples is a
    // capacity until the conversion sets the real count. A result of 0 allocates nothing, yet
    // returns the same 0 as a successful allocation.
    int ret = swr_get_out_samples(context, inputCount);
    if (ret > 0) {
        out->nb_samples = ret;
        ret = av_frame_get_buffer(out, 0);
    }
    return ret;
}

ReturnCode AudioResamplerImpl::conversionFailed(int averror) {
    poco_error(log(), Poco::format("Failed to resample frame. averror='%s' ", avErrorText(averror)));
    // Drops the buffer so the reused frame is empty for the next conversion.
    av_frame_unref(outputFrame.frame);
    return ReturnCode::E_IO;
}

ReturnCode AudioResamplerImpl::deliver() {
    // Samples count as output even when no sink is attached.
    frameCount += outputFrame.frame->nb_samples;
    if (!sink) {
        return ReturnCode::OK;
    }
    return sink->writeFrame(outputFrame);
}

bool AudioResamplerImpl::isCompensating() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pendingCompensation != 0;
}

std::int64_t AudioResamplerImpl::getCurrentCompensation() const {
    std::lock_guard<std::mutex> lock(mutex);
    return appliedCompensation;
}

std::int64_t AudioResamplerImpl::getDelay(int base) {
    std::lock_guard<std::mutex> lock(mutex);
    // An unconfigured context divides by its input rate of 0.
    return initialized ? swr_get_delay(swr.get(), base) : 0;
}

AudioResampler::AudioResampler(const FrameFormat& output, ResampleAlgorithm algorithm) : ObjectBase("resampler") {
    if (algorithm == ResampleAlgorithm::QUICK) {
        impl = makeQuickResamplerImpl(getObjectName(), &getLogger(), output);
    } else {
        impl = makeSmoothResamplerImpl(getObjectName(), &getLogger(), output);
    }
    // One object serves as both ends, so frames written to the sink side leave through the source
    // side.
    setFrameSourceImpl(impl.get());
    setFrameSinkImpl(impl.get());
}

AudioResampler::~AudioResampler() = default;

int AudioResampler::initialize(const FrameFormat& input) {
    return impl->initialize(input);
}

ReturnCode AudioResampler::addCompensationFrames(int samples) {
    return impl->addCompensationFrames(samples);
}

ReturnCode AudioResampler::setBackgroundCompensation(bool enable, double samplesPerSecond) {
    return impl->setBackgroundCompensation(enable, samplesPerSecond);
}

bool AudioResampler::isCompensating() const {
    return impl->isCompensating();
}

std::int64_t AudioResampler::getCurrentCompensation() const {
    return impl->getCurrentCompensation();
}

std::int64_t AudioResampler::getDelay(int base) {
    return impl->getDelay(base);
}

} // namespace vela
