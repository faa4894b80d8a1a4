#include "audio/AudioResamplerImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cmath>
#include <limits>
#include <new>

namespace vela {

namespace {

// Layout of a frame as FrameFormat reads it: the default one of its channel
// count when it carries no mask.
bool hasFormat(const AVFrame* frame, const FrameFormat& format) {
    const int channels = compat::frameChannels(frame);
    std::uint64_t mask = compat::frameLayoutMask(frame);
    if (mask == 0) {
        mask = compat::defaultLayout(channels);
    }
    return frame->format == format.avSampleFormat() && frame->sample_rate == format.sampleRate() &&
           channels == format.numChannels() && mask == format.avChannelLayout();
}

std::string describe(const AVFrame* frame) {
    try {
        return FrameFormat(frame).toString();
    } catch (const std::exception& e) {
        return std::string(e.what()) + "\n";
    }
}

// Seconds of input after the last applied correction before a converter that
// is no longer needed hands over to the plain conversion: the converter
// spreads a correction over one second.
constexpr int kSettleSeconds = 2;

/// Raw sample buffers through swr_convert. One-off corrections are timestamp
/// shifts; the background correction changes the rate the converter produces,
/// while frames keep the nominal rate.
///
/// While input and output rates match and nothing is to be corrected, frames
/// only change their sample format and layout, through a second context that
/// does not resample (no filter delay, a fraction of the work). The first
/// request switches to the resampling context on that very frame: it starts
/// afresh at the current input position, so its clock continues the plain
/// one's and the request becomes the usual smooth stretch.
class AudioResamplerSmoothImpl : public AudioResamplerImpl {
public:
    AudioResamplerSmoothImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& output)
        : AudioResamplerImpl(name, logger, output),
          currentOutputRate(output.sampleRate()),
          plain(swr_alloc()) {
        if (!plain) {
            throw std::bad_alloc();
        }
    }

    void drain() override;
    void flush() override {}
    ReturnCode writeFrame(AudioFrame& frame) override;

    int initialize(const FrameFormat& input) override;
    ReturnCode addCompensationFrames(int samples) override;
    ReturnCode setBackgroundCompensation(bool enable, double samplesPerSecond) override;

private:
    /// Delivers what the converter still holds.
    ReturnCode drainBuffered();
    /// Empties the converter at the old rate, then sets the new one.
    void applyBackgroundChange();
    /// Caller holds mutex. Nothing asks for more than a format conversion.
    bool plainSuffices() const;
    /// Caller holds mutex. The converter starts afresh at the current input
    /// position and takes over from the plain conversion.
    void leavePlain();
    /// Caller holds mutex. Moves the pending request into the converter's
    /// timestamp, to be stretched in over the next second.
    void applyPending();
    /// Caller holds mutex. Configures the plain context for the input format;
    /// false when the rates differ or it cannot be set up.
    bool configurePlain();

    // Protected by mutex. Compensations in input samples; inputSamples and
    // appliedCompensation count since the last reconfiguration; backgroundRate
    // is added to the output rate.
    std::int32_t currentOutputRate;
    bool reconfigure = false;
    // Protected by mutex. The format-only context, usable when plainReady;
    // usingPlain while it carries the frames. inputSamples at the last
    // correction the converter applied.
    ffmpeg::Resampler plain;
    bool plainReady = false;
    bool usingPlain = false;
    std::int64_t lastCorrectionInput = 0;
};

bool AudioResamplerSmoothImpl::configurePlain() {
    if (inputFormat.sampleRate() != outputFormat.sampleRate()) {
        return false;
    }
    compat::setSwrInputLayout(plain.get(), inputFormat.avChannelLayout());
    av_opt_set_int(plain.get(), "in_sample_rate", inputFormat.sampleRate(), 0);
    av_opt_set_sample_fmt(plain.get(), "in_sample_fmt", inputFormat.avSampleFormat(), 0);
    compat::setSwrOutputLayout(plain.get(), outputFormat.avChannelLayout());
    av_opt_set_int(plain.get(), "out_sample_rate", outputFormat.sampleRate(), 0);
    av_opt_set_sample_fmt(plain.get(), "out_sample_fmt", outputFormat.avSampleFormat(), 0);
    return swr_init(plain.get()) >= 0;
}

bool AudioResamplerSmoothImpl::plainSuffices() const {
    return plainReady && !reconfigure && !backgroundEnabled && pendingCompensation == 0 &&
           currentOutputRate == outputFormat.sampleRate();
}

void AudioResamplerSmoothImpl::leavePlain() {
    // Fresh, the converter mirrors its first input into its filter history
    // instead of starting from silence, so the hand-over has no step.
    if (swr_init(swr.get()) < 0) {
        poco_error(log(), "error!!!!!");
    }
    swr_next_pts(swr.get(), (inputSamples + appliedCompensation) * currentOutputRate);
    usingPlain = false;
}

void AudioResamplerSmoothImpl::applyPending() {
    appliedCompensation += pendingCompensation;
    pendingCompensation = 0;
    lastCorrectionInput = inputSamples;
    swr_next_pts(swr.get(), (inputSamples + appliedCompensation) * currentOutputRate);
}

int AudioResamplerSmoothImpl::initialize(const FrameFormat& input) {
    std::lock_guard<std::mutex> lock(mutex);
    inputFormat = input;
    const int ret = configure(input, false);
    if (ret < 0) {
        poco_error(log(), Poco::format("failed to initialize resampler. averror=%s", avErrorText(ret)));
        return ret;
    }
    swr_next_pts(swr.get(), 0);
    initialized = true;
    plainReady = configurePlain();
    usingPlain = plainSuffices();
    return 0;
}

void AudioResamplerSmoothImpl::applyBackgroundChange() {
    static_cast<void>(drainBuffered()); // a failure is logged there; swr_init starts afresh
    std::lock_guard<std::mutex> lock(mutex);
    const int nominalRate = outputFormat.sampleRate();
    currentOutputRate =
        backgroundEnabled ? static_cast<std::int32_t>(std::lround(nominalRate + backgroundRate)) : nominalRate;
    av_opt_set_int(swr.get(), "out_sample_rate", currentOutputRate, 0);
    appliedCompensation = 0;
    inputSamples = 0;
    lastCorrectionInput = 0;
    if (swr_init(swr.get()) != 0) {
        poco_error(log(), "error!!!!!");
    }
    reconfigure = false;
    // Just emptied: the plain conversion can take over at once.
    usingPlain = plainSuffices();
}

ReturnCode AudioResamplerSmoothImpl::writeFrame(AudioFrame& frame) {
    const ReturnCode init = autoInitialize(frame);
    if (!init.ok) {
        return init;
    }
    const AVFrame* in = frame.frame;
    bool changeRate = false;
    bool settled = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The converter reads the planes as the input format: anything else
        // would be read past its buffers.
        if (!hasFormat(in, inputFormat)) {
            poco_error(log(), Poco::format("frame format does not match the input format. frame:\n%sinput:\n%s",
                                           describe(in), inputFormat.toString()));
            return ReturnCode::E_BADVAL;
        }
        changeRate = reconfigure;
        settled = !changeRate && !usingPlain && plainSuffices() &&
                  inputSamples - lastCorrectionInput >= kSettleSeconds * std::int64_t{inputFormat.sampleRate()};
    }
    if (changeRate) {
        applyBackgroundChange();
    } else if (settled) {
        // What the converter holds leaves first, then the plain conversion
        // goes on with the next sample.
        static_cast<void>(drainBuffered()); // a failure is logged there
        std::lock_guard<std::mutex> lock(mutex);
        usingPlain = plainSuffices();
    }

    AVFrame* out = outputFrame.frame;
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An initialize() from another thread may have changed the input
        // format since the check above.
        if (!hasFormat(in, inputFormat)) {
            return ReturnCode::E_BADVAL;
        }
        const std::int64_t inputRate = inputFormat.sampleRate();
        bool applyAfter = false;
        if (usingPlain && !plainSuffices()) {
            leavePlain();
            // Applied once this frame is in: a shift of the very first
            // timestamp would be a hard cut, not a stretch.
            applyAfter = true;
        }
        if (!applyAfter && !usingPlain && pendingCompensation != 0 && inputSamples > inputRate) {
            applyPending();
        }
        SwrContext* context = usingPlain ? plain.get() : swr.get();
        n = prepareOutput(out, context, in->nb_samples);
        if (n >= 0) {
            // Without room for output the converter only buffers the input.
            n = swr_convert(context, out->nb_samples > 0 ? out->extended_data : nullptr, out->nb_samples,
                            const_cast<const std::uint8_t**>(in->extended_data), in->nb_samples);
        }
        if (n < 0) {
            return conversionFailed(n);
        }
        out->nb_samples = n;
        out->pkt_duration = n * inputRate;
        inputSamples += in->nb_samples;
        outputSamples += n;
        if (applyAfter && pendingCompensation != 0 && inputSamples - in->nb_samples > inputRate) {
            applyPending();
        }
    }
    FrameUnref unref{out};
    if (n == 0) {
        return ReturnCode::OK;
    }
    outputFrame.metadata = frame.metadata;
    // The sink's answer goes back to the writer: a stopped chain must be seen.
    return deliver();
}

ReturnCode AudioResamplerSmoothImpl::drainBuffered() {
    constexpr int kDrainChunk = 1000;
    AVFrame* out = outputFrame.frame;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!initialized) {
                return ReturnCode::OK;
            }
            const std::int64_t inputRate = inputFormat.sampleRate();
            describeOutput(out);
            out->pts = out->pkt_dts = outputSamples * inputRate;
            out->nb_samples = kDrainChunk;
            int n = av_frame_get_buffer(out, 0);
            if (n >= 0) {
                n = swr_convert(swr.get(), out->extended_data, kDrainChunk, nullptr, 0);
            }
            if (n < 0) {
                poco_error(log(), Poco::format("Unexpected error while draining: avError=%s", avErrorText(n)));
                av_frame_unref(out);
                return ReturnCode::E_IO;
            }
            if (n == 0) {
                av_frame_unref(out);
                return ReturnCode::OK;
            }
            out->nb_samples = n;
            out->pkt_duration = n * inputRate;
            outputSamples += n;
        }
        FrameUnref unref{out};
        static_cast<void>(deliver()); // a stopped sink below does not stop the drain
    }
}

void AudioResamplerSmoothImpl::drain() {
    const ReturnCode result = drainBuffered();
    if (!result.ok) {
        poco_error(log(), Poco::format("error draining. result=%s", result.text));
    }
}

ReturnCode AudioResamplerSmoothImpl::addCompensationFrames(int samples) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialized) {
        return ReturnCode::E_BADSTATE;
    }
    if (samples < 0 && inputSamples < -static_cast<std::int64_t>(samples)) {
        return ReturnCode::E_BADVAL;
    }
    pendingCompensation += samples;
    return ReturnCode::OK;
}

ReturnCode AudioResamplerSmoothImpl::setBackgroundCompensation(bool enable, double samplesPerSecond) {
    if (!enable) {
        std::lock_guard<std::mutex> lock(mutex);
        reconfigure = true;
        backgroundEnabled = false;
        return ReturnCode::OK;
    }
    // The corrected output rate must be a positive 32-bit rate.
    if (samplesPerSecond == 0.0 || !std::isfinite(samplesPerSecond) ||
        !(outputFormat.sampleRate() + samplesPerSecond >= 0.5 &&
          outputFormat.sampleRate() + samplesPerSecond < std::numeric_limits<std::int32_t>::max())) {
        return ReturnCode::E_BADVAL;
    }
    std::lock_guard<std::mutex> lock(mutex);
    backgroundRate = samplesPerSecond;
    reconfigure = true;
    backgroundEnabled = true;
    return ReturnCode::OK;
}

} // namespace

std::unique_ptr<AudioResamplerImpl> makeSmoothResamplerImpl(const std::string& name, Poco::Logger* logger,
                                                            const FrameFormat& output) {
    return std::make_unique<AudioResamplerSmoothImpl>(name, logger, output);
}

} // namespace vela
