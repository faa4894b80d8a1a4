#include "audio/AudioResamplerImpl.h"
#include "lib/ffmpeg/FfmpegUtil.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cmath>

namespace vela {

namespace {

/// Whole frames through swr_convert_frame. Every correction is a shift of the
/// timestamp handed to swr_next_pts, made at most once per second of input.
class AudioResamplerQuickImpl : public AudioResamplerImpl {
public:
    using AudioResamplerImpl::AudioResamplerImpl;

    void drain() override;
    void flush() override {}
    ReturnCode writeFrame(AudioFrame& frame) override;

    int initialize(const FrameFormat& input) override;
    ReturnCode addCompensationFrames(int samples) override;
    ReturnCode setBackgroundCompensation(bool enable, double samplesPerSecond) override;

private:
    /// Caller holds mutex.
    void compensationTick(int samples);

    // Protected by mutex. Timestamps and compensations in 1/(in × out) s.
    // backgroundRate is divided by the input rate in force at each tick, so a
    // rate set before initialisation is not taken against a default rate.
    std::int64_t ptsUnitsPerSecond = 0;
    std::int32_t tickSamples = 0;
};

int AudioResamplerQuickImpl::initialize(const FrameFormat& input) {
    std::lock_guard<std::mutex> lock(mutex);
    inputFormat = input;
    ptsUnitsPerSecond = static_cast<std::int64_t>(input.sampleRate()) * outputFormat.sampleRate();
    const int ret = configure(input, true);
    if (ret < 0) {
        poco_error(log(), Poco::format("failed to initialize resampler. averror=%d", ret));
        return ret;
    }
    swr_next_pts(swr.get(), 0);
    initialized = true;
    poco_information(log(), "resampler successfuly initialized.");
    return 0;
}

void AudioResamplerQuickImpl::compensationTick(int samples) {
    tickSamples += samples;
    const int inputRate = inputFormat.sampleRate();
    if (tickSamples < inputRate) {
        return;
    }
    const std::int64_t outputRate = outputFormat.sampleRate();
    bool shift = false;
    if (backgroundEnabled) {
        const double perInputSample = backgroundRate / inputRate;
        appliedCompensation += std::llround(static_cast<double>(outputRate) * (tickSamples * perInputSample));
        shift = true;
    }
    if (pendingCompensation != 0) {
        appliedCompensation += pendingCompensation;
        pendingCompensation = 0;
        shift = true;
    }
    tickSamples = 0;
    if (shift) {
        // A command, not a query: the converter steers towards this timestamp.
        swr_next_pts(swr.get(), inputSamples * outputRate + appliedCompensation);
    }
}

ReturnCode AudioResamplerQuickImpl::writeFrame(AudioFrame& frame) {
    const ReturnCode init = autoInitialize(frame);
    if (!init.ok) {
        return init;
    }
    const AVFrame* in = frame.frame;
    AVFrame* out = outputFrame.frame;
    {
        std::lock_guard<std::mutex> lock(mutex);
        compensationTick(in->nb_samples);
        const std::int64_t inputRate = inputFormat.sampleRate();
        // The buffer bounds the memory per frame; what does not fit stays in
        // the converter for the next frame.
        int ret = prepareOutput(out, swr.get(), in->nb_samples);
        if (ret >= 0) {
            ret = swr_convert_frame(swr.get(), out, in);
        }
        if (ret < 0) {
            return conversionFailed(ret);
        }
        out->pkt_duration = out->nb_samples * inputRate;
        inputSamples += in->nb_samples;
        outputSamples += out->nb_samples;
    }
    FrameUnref unref{out};
    outputFrame.metadata = frame.metadata;
    return deliver();
}

void AudioResamplerQuickImpl::drain() {
    AVFrame* out = outputFrame.frame;
    std::int64_t pts = 0;
    std::int64_t inputRate = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!initialized) {
            return; // nothing converted, and an unconfigured context must not be asked
        }
        inputRate = inputFormat.sampleRate();
        pts = swr_next_pts(swr.get(), inputSamples * outputFormat.sampleRate() + appliedCompensation);
    }
    int ret = 0;
    int count = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            describeOutput(out);
            out->pts = out->pkt_dts = pts;
            out->nb_samples = 0; // the converter sizes the buffer itself
            ret = swr_convert_frame(swr.get(), out, nullptr);
            count = out->nb_samples;
        }
        FrameUnref unref{out};
        if (ret < 0 || count == 0) {
            break;
        }
        out->pkt_duration = count * inputRate;
        static_cast<void>(deliver()); // a stopped sink below does not stop the drain
        pts += count * inputRate;
    }
    poco_information(log(), Poco::format("drain complete. av_ret=%d nb_samples=%d", ret, count));
}

ReturnCode AudioResamplerQuickImpl::addCompensationFrames(int samples) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialized) {
        return ReturnCode::E_BADSTATE;
    }
    const std::int64_t outputRate = outputFormat.sampleRate();
    const std::int64_t delta = samples * outputRate;
    if (delta == 0) {
        return ReturnCode::OK;
    }
    if (samples < 0 && inputSamples < -static_cast<std::int64_t>(samples)) {
        return ReturnCode::E_BADVAL;
    }
    if (pendingCompensation != 0 && log().notice()) {
        poco_notice(log(), Poco::format("requested compensation with %+?d samples / %.1fms still remaining",
                                        static_cast<std::int64_t>(pendingCompensation / outputRate),
                                        pendingCompensation * 1000.0 / ptsUnitsPerSecond));
    }
    pendingCompensation += delta;
    return ReturnCode::OK;
}

ReturnCode AudioResamplerQuickImpl::setBackgroundCompensation(bool enable, double samplesPerSecond) {
    if (!enable) {
        std::lock_guard<std::mutex> lock(mutex);
        backgroundEnabled = false;
        return ReturnCode::OK;
    }
    if (samplesPerSecond == 0.0 || !std::isfinite(samplesPerSecond)) {
        return ReturnCode::E_BADVAL;
    }
    std::lock_guard<std::mutex> lock(mutex);
    tickSamples = 0;
    backgroundEnabled = true;
    backgroundRate = samplesPerSecond;
    return ReturnCode::OK;
}

} // namespace

std::unique_ptr<AudioResamplerImpl> makeQuickResamplerImpl(const std::string& name, Poco::Logger* logger,
                                                           const FrameFormat& output) {
    return std::make_unique<AudioResamplerQuickImpl>(name, logger, output);
}

} // namespace vela
