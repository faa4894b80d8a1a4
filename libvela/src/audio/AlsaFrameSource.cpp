#include "audio/AlsaFrameSource.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSink.h"
#include "audio/FrameSourceImpl.h"
#include "lib/alsa/CaptureRead.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cerrno>
#include <cstring>
#include <new>

namespace vela {

namespace alsa {

std::atomic<CaptureReadFunction> captureRead{&snd_pcm_readi};

} // namespace alsa

namespace {

constexpr int kXrunState = 4;

} // namespace

class AlsaFrameSource::Impl : public FrameSourceImpl {
public:
    Impl(const ObjectBase& owner, std::string device, const FrameFormat& format, unsigned int bufferSize,
         unsigned int periodSize)
        : FrameSourceImpl(owner.getObjectName(), &owner.getLogger()),
          log(owner.getLogger()),
          device(std::move(device)),
          format(format),
          requestedBufferSize(bufferSize),
          requestedPeriodSize(periodSize) {}

    ~Impl() override { close(); }

    ReturnCode open();
    void close() {
        if (swParams != nullptr) {
            snd_pcm_sw_params_free(swParams);
            swParams = nullptr;
        }
        if (hwParams != nullptr) {
            snd_pcm_hw_params_free(hwParams);
            hwParams = nullptr;
        }
        if (pcm != nullptr) {
            snd_pcm_close(pcm);
            pcm = nullptr;
        }
    }
    ReturnCode readFrame(int* samplesRead);
    long getBufferLevel() {
        if (pcm == nullptr) {
            return 0;
        }
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm, status) < 0) {
            return 0;
        }
        return static_cast<long>(snd_pcm_status_get_delay(status));
    }

    Poco::Logger& log;
    const std::string device;
    const FrameFormat format;
    snd_pcm_t* pcm = nullptr;
    snd_pcm_hw_params_t* hwParams = nullptr;
    snd_pcm_sw_params_t* swParams = nullptr;
    std::uint32_t bufferSize = 0;
    std::uint32_t periodSize = 0;
    const std::uint32_t requestedBufferSize;
    const std::uint32_t requestedPeriodSize;
    std::int64_t ptsCounter = 0;
    AudioFrame frame;

private:
    /// Logs the failed step, closes the device and gives E_IO.
    ReturnCode failed(const std::string& message) {
        poco_error(log, message);
        close();
        return ReturnCode::E_IO;
    }
    void recoverOverrun();
};

ReturnCode AlsaFrameSource::Impl::open() {
    if (pcm != nullptr) {
        poco_error(log, "capture device already open.");
        return ReturnCode::E_BADSTATE;
    }
    poco_information_f1(log, "Initialize Capture device %s", device);
    const int opened = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (opened != 0) {
        pcm = nullptr;
        return failed(Poco::format("error opening capture alsa device '%s'. res=%d", device, opened));
    }
    if (snd_pcm_hw_params_malloc(&hwParams) < 0) {
        return failed("snd_pcm_hw_params_malloc");
    }
    if (snd_pcm_hw_params_any(pcm, hwParams) < 0) {
        return failed("snd_pcm_hw_params_any");
    }
    if (snd_pcm_hw_params_set_access(pcm, hwParams, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        return failed("snd_pcm_hw_params_set_access");
    }
    const bool s16 = format.avSampleFormat() == AV_SAMPLE_FMT_S16;
    if (snd_pcm_hw_params_set_format(pcm, hwParams, s16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE) < 0) {
        return failed(s16 ? "snd_pcm_hw_params_set_format - trying to set SND_PCM_FORMAT_S16_LE"
                          : "snd_pcm_hw_params_set_format - trying to set SND_PCM_FORMAT_S32_LE");
    }
    if (snd_pcm_hw_params_set_rate_resample(pcm, hwParams, 0) < 0) {
        return failed("snd_pcm_hw_params_set_rate_resample");
    }
    if (snd_pcm_hw_params_set_rate(pcm, hwParams, static_cast<unsigned int>(format.sampleRate()), 0) < 0) {
        return failed("snd_pcm_hw_params_set_rate");
    }
    if (snd_pcm_hw_params_set_channels(pcm, hwParams, static_cast<unsigned int>(format.numChannels())) < 0) {
        return failed("snd_pcm_hw_params_set_channels");
    }
    if (requestedBufferSize != 0 && snd_pcm_hw_params_set_buffer_size(pcm, hwParams, requestedBufferSize) < 0) {
        return failed("snd_pcm_hw_params_set_buffer_size");
    }
    if (requestedPeriodSize != 0 && snd_pcm_hw_params_set_period_size(pcm, hwParams, requestedPeriodSize, 0) < 0) {
        return failed("snd_pcm_hw_params_set_period_size");
    }
    if (snd_pcm_hw_params(pcm, hwParams) < 0) {
        return failed("snd_pcm_hw_params");
    }
    snd_pcm_uframes_t granted = 0;
    if (snd_pcm_hw_params_get_buffer_size(hwParams, &granted) < 0) {
        return failed("snd_pcm_hw_params_get_buffer_size");
    }
    bufferSize = static_cast<std::uint32_t>(granted);
    if (requestedBufferSize != 0 && bufferSize != requestedBufferSize) {
        poco_warning_f2(log, "buffer size mismatch: requested=%?u obtained=%?u", requestedBufferSize, bufferSize);
    }
    if (snd_pcm_hw_params_get_period_size(hwParams, &granted, nullptr) < 0) {
        return failed("snd_pcm_hw_params_get_period_size");
    }
    periodSize = static_cast<std::uint32_t>(granted);
    if (requestedPeriodSize != 0 && periodSize != requestedPeriodSize) {
        poco_warning_f2(log, "period size mismatch: requested=%?u obtained=%?u", requestedPeriodSize, periodSize);
    }
    if (snd_pcm_prepare(pcm) < 0) {
        return failed("snd_pcm_prepare");
    }
    if (snd_pcm_sw_params_malloc(&swParams) < 0) {
        return failed("snd_pcm_sw_params_malloc");
    }
    if (snd_pcm_sw_params_current(pcm, swParams) < 0) {
        return failed("snd_pcm_sw_params_current");
    }
    if (snd_pcm_sw_params_set_start_threshold(pcm, swParams, periodSize) < 0) {
        return failed("snd_pcm_sw_params_set_start_threshold");
    }
    if (snd_pcm_sw_params(pcm, swParams) < 0) {
        return failed("snd_pcm_sw_params");
    }
    poco_information_f1(log, "Capture device %s initialized!", device);
    return ReturnCode::OK;
}

void AlsaFrameSource::Impl::recoverOverrun() {
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    snd_pcm_status(pcm, status);
    const int state = static_cast<int>(snd_pcm_status_get_state(status));
    if (state != kXrunState) {
        poco_notice_f1(log, "xrun (false alarm) state=%d", state);
        return;
    }
    if (snd_pcm_recover(pcm, -EPIPE, 0) == 0) {
        poco_warning(log, "alsa xrun (recovered)");
    } else {
        poco_error(log, "alsa xrun (recovery FAILED)");
    }
}

ReturnCode AlsaFrameSource::Impl::readFrame(int* samplesRead) {
    if (pcm == nullptr) {
        poco_error(log, "alsa is not open.");
        return ReturnCode::E_BADSTATE;
    }
    const std::uint32_t readSize = requestedPeriodSize != 0 ? requestedPeriodSize : periodSize;
    AVFrame* avFrame = frame.frame;
    // av_frame_unref after the last read cleared format and layout too.
    avFrame->nb_samples = static_cast<int>(readSize);
    avFrame->format = format.avSampleFormat();
    avFrame->sample_rate = format.sampleRate();
    compat::setFrameLayout(avFrame, format.avChannelLayout(), format.numChannels());
    if (av_frame_get_buffer(avFrame, 0) < 0) {
        throw std::bad_alloc();
    }
    const snd_pcm_sframes_t result = alsa::captureRead.load()(pcm, avFrame->data[0], readSize);
    if (samplesRead != nullptr) {
        *samplesRead = result > 0 ? static_cast<int>(result) : 0;
    }
    if (result == -EPIPE) {
        poco_error(log, "overrun detected.");
        recoverOverrun();
        av_frame_unref(avFrame);
        return ReturnCode::E_PIPE;
    }
    if (result < 0) {
        poco_error_f1(log, "snd_pcm_readi failed: %s\n", std::string(snd_strerror(static_cast<int>(result))));
        av_frame_unref(avFrame);
        return ReturnCode::E_IO;
    }
    avFrame->nb_samples = static_cast<int>(result);
    ptsCounter += result;
    avFrame->pts = ptsCounter;
    frameCount += result;
    ReturnCode written = ReturnCode::OK;
    if (sink) {
        try {
            written = sink->writeFrame(frame);
        } catch (...) {
            av_frame_unref(avFrame);
            throw;
        }
    }
    av_frame_unref(avFrame);
    return written;
}

namespace {

const FrameFormat& checkedFormat(Poco::Logger& log, const FrameFormat& format) {
    const AVSampleFormat sampleFormat = format.avSampleFormat();
    if (sampleFormat != AV_SAMPLE_FMT_S16 && sampleFormat != AV_SAMPLE_FMT_S32) {
        const std::string message =
            Poco::format("allowed input sample formats: %d and %d ", static_cast<int>(AV_SAMPLE_FMT_S16),
                         static_cast<int>(AV_SAMPLE_FMT_S32));
        poco_error(log, message);
        throw UnsupportedException(message);
    }
    return format;
}

} // namespace

AlsaFrameSource::AlsaFrameSource(std::string device, const FrameFormat& format, unsigned int bufferSize,
                                 unsigned int periodSize)
    : ObjectBase("alsa-frame-source"),
      impl(std::make_unique<Impl>(*this, std::move(device), checkedFormat(getLogger(), format), bufferSize,
                                  periodSize)) {
    setFrameSourceImpl(impl.get());
}

AlsaFrameSource::~AlsaFrameSource() = default;

ReturnCode AlsaFrameSource::open() { return impl->open(); }

void AlsaFrameSource::close() { impl->close(); }

bool AlsaFrameSource::isOpen() const { return impl->pcm != nullptr; }

ReturnCode AlsaFrameSource::readFrame(int* samplesRead) { return impl->readFrame(samplesRead); }

long AlsaFrameSource::getBufferLevel() { return impl->getBufferLevel(); }

} // namespace vela
