/*
 * Wraps raw PCM from the caller in audio frames and writes them to the attached sink. The
 * constructor narrows the accepted formats and picks one copy routine, so a delivery just
 * allocates, copies, stamps and sends. Stereo input is interleaved, and planar formats have it
 * split into two planes. One frame object serves all deliveries and gives up its buffers at the
 * end of each.
 */
#include "audio/FrameInput.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSourceImpl.h"
#include "audio/PcmLayoutCheck.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <cstring>

namespace vela {

namespace {

using Copier = void (*)(AVFrame* frame, const void* data, int samples, int channels, int sampleSize);

void copyAsIs(AVFrame* frame, const void* data, int samples, int channels, int sampleSize) {
    // The cast comes first so that the product is formed in size_t; 480 stereo 16-bit samples are
    // 480 * 2 * 2 = 1920 bytes.
    std::memcpy(frame->data[0], data, static_cast<std::size_t>(samples) * channels * sampleSize);
}

template <typename Sample>
void splitStereo(AVFrame* frame, const void* data, int samples, int /*channels*/, int /*sampleSize*/) {
    const auto* in = static_cast<const Sample*>(data);
    auto* left = reinterpret_cast<Sample*>(frame->data[0]);
    auto* right = reinterpret_cast<Sample*>(frame->data[1]);
    for (int i = 0; i < samples; ++i) {
        // L0 R0 L1 R1 becomes L0 L1 on the left and R0 R1 on the right.
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
}

/// Releases the delivery's sample buffers however the write ends.
class DeliveryScope {
public:
    explicit DeliveryScope(AudioFrame& frame) : frame(frame) {}
    ~DeliveryScope() {
        // Unreferencing also resets the frame's fields, which is why deliverFrame fills in count,
        // format, rate and layout each time.
        av_frame_unref(frame.frame);
        frame.metadata.clear();
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    AudioFrame& frame;
};

} // namespace

class FrameInput::Impl : public FrameSourceImpl {
public:
    Impl(const std::string& name, Poco::Logger& logger, const FrameFormat& format)
        : FrameSourceImpl(name, &logger),
          outputFormat(format) {
        const AVSampleFormat avFormat = format.avSampleFormat();
        if (avFormat != AV_SAMPLE_FMT_S16 && avFormat != AV_SAMPLE_FMT_S32 && avFormat != AV_SAMPLE_FMT_S16P &&
            avFormat != AV_SAMPLE_FMT_FLTP) {
            // FFmpeg gives null for a format it does not know, and a std::string must not be built
            // from null.
            const char* avName = av_get_sample_fmt_name(avFormat);
            logger.error(Poco::format("unsupported frame format '%s'", std::string(avName ? avName : "")));
            throw InvalidArgumentsException("Unsupported frame format");
        }
        checkPcmLayout(format, logger);
        const bool stereo = format.numChannels() == 2;
        // Float input has just the stereo splitter, so mono is refused here; mono S16P has a
        // single plane and takes the plain copy.
        if (avFormat == AV_SAMPLE_FMT_FLTP && !stereo) {
            logger.error("unsupported number of channels for the given format");
            throw InvalidArgumentsException("unsupported number of channels for the given format");
        }
        if (avFormat == AV_SAMPLE_FMT_S16P && stereo) {
            copier = &splitStereo<std::int16_t>;
        } else if (avFormat == AV_SAMPLE_FMT_FLTP) {
            copier = &splitStereo<float>;
        } else {
            copier = &copyAsIs;
        }
    }

    ReturnCode deliverFrame(const void* data, int samples) {
        if (data == nullptr || samples <= 0) {
            return ReturnCode::E_BADVAL;
        }
        AVFrame* avFrame = frame.frame;
        // Set up before the allocation, so that a failure there or an exception from the sink also
        // leaves the frame empty for the next delivery.
        DeliveryScope scope(frame);
        avFrame->nb_samples = samples;
        avFrame->format = outputFormat.avSampleFormat();
        avFrame->sample_rate = outputFormat.sampleRate();
        compat::setFrameLayout(avFrame, outputFormat.avChannelLayout());
        // The allocation takes its size from the fields set above, so they have to come first.
        if (av_frame_get_buffer(avFrame, 0) < 0) {
            return ReturnCode::E_BADVAL;
        }
        copier(avFrame, data, samples, outputFormat.numChannels(), outputFormat.sampleSize());
        samplesDelivered += samples;
        // The timestamp counts samples per channel and includes this delivery: two deliveries of
        // 480 get 480 and 960.
        avFrame->pts = samplesDelivered;
        frameCount += samples;
        return sink ? sink->writeFrame(frame) : ReturnCode::OK;
    }

private:
    const FrameFormat outputFormat;
    AudioFrame frame;
    std::int64_t samplesDelivered = 0;
    Copier copier = nullptr;
};

FrameInput::FrameInput(const FrameFormat& format)
    : ObjectBase("frame-input"),
      impl(std::make_unique<Impl>(getObjectName(), getLogger(), format)) {
    setFrameSourceImpl(impl.get());
}

FrameInput::~FrameInput() = default;

ReturnCode FrameInput::deliverFrame(const void* data, int samples) {
    return impl->deliverFrame(data, samples);
}

} // namespace vela
