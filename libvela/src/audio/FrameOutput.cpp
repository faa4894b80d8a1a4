/*
 * Turns each accepted frame into one interleaved buffer and passes that to the callback before the
 * write returns. The constructor refuses sample formats it cannot lay out; each write then
 * compares the frame with the configured format, so the copying code can rely on its sample type
 * and channel count. No samples wait for a later write, which is why drain and flush have no work.
 */
#include "audio/FrameOutput.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/PcmLayoutCheck.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vela {

namespace {

// Needs both planes filled and room in `out` for 2 * nb_samples values: left {1, 2} and right {3,
// 4} become {1, 3, 2, 4}.
template <typename Sample> void interleaveStereo(const AVFrame* frame, unsigned char* out) {
    const auto* left = reinterpret_cast<const Sample*>(frame->data[0]);
    const auto* right = reinterpret_cast<const Sample*>(frame->data[1]);
    auto* samples = reinterpret_cast<Sample*>(out);
    for (int i = 0; i < frame->nb_samples; ++i) {
        samples[2 * i] = left[i];
        samples[2 * i + 1] = right[i];
    }
}

} // namespace

class FrameOutput::Impl : public FrameSinkImpl {
public:
    Impl(const std::string& name, Poco::Logger& logger, const FrameFormat& format, Callback callback)
        : FrameSinkImpl(name, &logger),
          outputFormat(format),
          callback(std::move(callback)) {
        const AVSampleFormat avFormat = format.avSampleFormat();
        if (avFormat != AV_SAMPLE_FMT_S16 && avFormat != AV_SAMPLE_FMT_S16P && avFormat != AV_SAMPLE_FMT_FLTP) {
            const std::string text = Poco::format("unsupported frame format:\n%s", format.toString());
            logger.error(text);
            throw UnsupportedException(text);
        }
        checkPcmLayout(format, logger);
    }

    void drain() override {}
    void flush() override {}

    ReturnCode writeFrame(AudioFrame& frame) override {
        const AVFrame* avFrame = frame.frame;
        // A frame object without an AVFrame, the end-of-stream signal elsewhere, is refused here
        // and does not reach the callback.
        if (avFrame == nullptr) {
            return ReturnCode::E_BADVAL;
        }
        if (!(FrameFormat(avFrame) == outputFormat)) {
            logger->error("frame format does not match the format configured");
            return ReturnCode::E_BADVAL;
        }
        const bool stereo = outputFormat.numChannels() == 2;
        const AVSampleFormat avFormat = outputFormat.avSampleFormat();
        // The FLTP branch below reads a second plane, which a mono frame does not have.
        if (avFormat == AV_SAMPLE_FMT_FLTP && !stereo) {
            logger->error("unsupported number of channels for the given format");
            return ReturnCode::E_BADVAL;
        }
        // An empty frame still calls the function, with null and 0, and counts as success.
        if (avFrame->nb_samples <= 0) {
            callback(nullptr, 0);
            return ReturnCode::OK;
        }
        // Kept between frames: the buffer grows to the largest frame and is
        // not allocated again.
        buffer.resize(static_cast<std::size_t>(avFrame->nb_samples) * outputFormat.numChannels() *
                      outputFormat.sampleSize());
        if (avFormat == AV_SAMPLE_FMT_S16P && stereo) {
            interleaveStereo<std::int16_t>(avFrame, buffer.data());
        } else if (avFormat == AV_SAMPLE_FMT_FLTP) {
            interleaveStereo<float>(avFrame, buffer.data());
        } else {
            // Interleaved S16 and mono S16P already lie in order in one plane. For 1024 stereo S16
            // samples this copies 1024 * 2 * 2 = 4096 bytes.
            std::memcpy(buffer.data(), avFrame->data[0], buffer.size());
        }
        callback(buffer.data(), avFrame->nb_samples);
        return ReturnCode::OK;
    }

private:
    const FrameFormat outputFormat;
    const Callback callback;
    std::vector<unsigned char> buffer; ///< Used inside the guard only.
};

FrameOutput::FrameOutput(const FrameFormat& format, Callback callback)
    : ObjectBase("frame-output"),
      impl(std::make_unique<Impl>(getObjectName(), getLogger(), format, std::move(callback))) {
    setFrameSinkImpl(impl.get());
}

FrameOutput::~FrameOutput() = default;

} // namespace vela
