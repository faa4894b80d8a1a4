#include "audio/AlsaFrameSource.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSink.h"
#include "audio/FrameSourceImpl.h"
#include "lib/alsa/AlsaPcm.h"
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

struct BufferRelease {
    AVFrame* frame;
    ~BufferRelease() { av_frame_unref(frame); }
};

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

    ReturnCode open();
    void close() { pcm.close(); }
    ReturnCode readFrame(int* samplesRead);
    long getBufferLevel() {
        if (!pcm.isOpen()) {
            return 0;
        }
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm.get(), status) < 0) {
            return 0;
        }
        return static_cast<long>(snd_pcm_status_get_delay(status));
    }

    Poco::Logger& log;
    const std::string device;
    const FrameFormat format;
    /// With its hardware and software parameter blocks.
    alsa::Pcm pcm;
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
    if (pcm.isOpen()) {
        poco_error(log, "capture device already open.");
        return ReturnCode::E_BADSTATE;
    }
    poco_information_f1(log, "Initialize Capture device %s", device);
    const int opened = pcm.open(device, SND_PCM_STREAM_CAPTURE);
    if (opened != 0) {
        return failed(Poco::format("error opening capture alsa device '%s'. res=%d", device, opened));
    }
    const bool s16 = format.avSampleFormat() == AV_SAMPLE_FMT_S16;
    alsa::PcmSettings settings;
    settings.format = s16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
    settings.rate = static_cast<unsigned int>(format.sampleRate());
    settings.channels = static_cast<unsigned int>(format.numChannels());
    settings.bufferSize = requestedBufferSize;
    settings.periodSize = requestedPeriodSize;
    settings.exactSizes = true;
    if (const alsa::PcmFailure failure = pcm.setHardware(settings)) {
        if (std::strcmp(failure.call, "snd_pcm_hw_params_set_format") != 0) {
            return failed(failure.call);
        }
        return failed(s16 ? "snd_pcm_hw_params_set_format - trying to set SND_PCM_FORMAT_S16_LE"
                          : "snd_pcm_hw_params_set_format - trying to set SND_PCM_FORMAT_S32_LE");
    }
    bufferSize = static_cast<std::uint32_t>(pcm.bufferSize());
    if (requestedBufferSize != 0 && bufferSize != requestedBufferSize) {
        poco_warning_f2(log, "buffer size mismatch: requested=%?u obtained=%?u", requestedBufferSize, bufferSize);
    }
    periodSize = static_cast<std::uint32_t>(pcm.periodSize());
    if (requestedPeriodSize != 0 && periodSize != requestedPeriodSize) {
        poco_warning_f2(log, "period size mismatch: requested=%?u obtained=%?u", requestedPeriodSize, periodSize);
    }
    // Capture starts with the first read of a whole period.
    if (const alsa::PcmFailure failure = pcm.start(periodSize)) {
        return failed(failure.call);
    }
    poco_information_f1(log, "Capture device %s initialized!", device);
    return ReturnCode::OK;
}

void AlsaFrameSource::Impl::recoverOverrun() {
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    snd_pcm_status(pcm.get(), status);
    const int state = static_cast<int>(snd_pcm_status_get_state(status));
    if (state != kXrunState) {
        poco_notice_f1(log, "xrun (false alarm) state=%d", state);
        return;
    }
    if (snd_pcm_recover(pcm.get(), -EPIPE, 0) == 0) {
        poco_warning(log, "alsa xrun (recovered)");
    } else {
        poco_error(log, "alsa xrun (recovery FAILED)");
    }
}

ReturnCode AlsaFrameSource::Impl::readFrame(int* samplesRead) {
    if (!pcm.isOpen()) {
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
    // The buffer goes after delivery, also when the read or the sink throws;
    // a sink that keeps the frame holds its own reference.
    const BufferRelease release{avFrame};
    const snd_pcm_sframes_t result = alsa::captureRead.load()(pcm.get(), avFrame->data[0], readSize);
    if (samplesRead != nullptr) {
        *samplesRead = result > 0 ? static_cast<int>(result) : 0;
    }
    if (result == -EPIPE) {
        poco_error(log, "overrun detected.");
        recoverOverrun();
        return ReturnCode::E_PIPE;
    }
    if (result < 0) {
        poco_error_f1(log, "snd_pcm_readi failed: %s\n", std::string(snd_strerror(static_cast<int>(result))));
        return ReturnCode::E_IO;
    }
    avFrame->nb_samples = static_cast<int>(result);
    ptsCounter += result;
    avFrame->pts = ptsCounter;
    frameCount += result;
    return sink ? sink->writeFrame(frame) : ReturnCode::OK;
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

ReturnCode AlsaFrameSource::open() {
    return impl->open();
}

void AlsaFrameSource::close() {
    impl->close();
}

bool AlsaFrameSource::isOpen() const {
    return impl->pcm.isOpen();
}

ReturnCode AlsaFrameSource::readFrame(int* samplesRead) {
    return impl->readFrame(samplesRead);
}

long AlsaFrameSource::getBufferLevel() {
    return impl->getBufferLevel();
}

} // namespace vela
