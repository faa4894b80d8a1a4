#include "audio/AlsaFastSinkImpl.h"

#include "Exception.h"
#include "audio/AudioFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>

namespace vela {

AlsaFastSinkImpl::AlsaFastSinkImpl(const std::string& sinkName, Poco::Logger* sinkLogger,
                                   const std::string& deviceName, const FrameFormat& sinkFormat,
                                   unsigned int requestedBuffer, unsigned int requestedPeriod)
    : AlsaSinkImpl(sinkName, sinkLogger), device(deviceName), format(sinkFormat) {
    if (format.avSampleFormat() != AV_SAMPLE_FMT_S16) {
        const std::string text = Poco::format("only sample format %d is allowed", static_cast<int>(AV_SAMPLE_FMT_S16));
        poco_error(*logger, text);
        throw UnsupportedException(text);
    }
    open(requestedBuffer, requestedPeriod);
}

AlsaFastSinkImpl::~AlsaFastSinkImpl() = default;

void AlsaFastSinkImpl::check(const alsa::PcmFailure& failure) {
    if (!failure) {
        return;
    }
    // A device that refuses a parameter would otherwise play at the wrong
    // rate or format while the sink reports success.
    const std::string text = Poco::format("%s failed on alsa device '%s': %s", std::string(failure.call), device,
                                          alsa::errorText(failure.error));
    poco_error(*logger, text);
    throw InputOutputException(text);
}

void AlsaFastSinkImpl::open(unsigned int requestedBuffer, unsigned int requestedPeriod) {
    const int opened = pcm.open(device, SND_PCM_STREAM_PLAYBACK);
    if (opened != 0 || !pcm.isOpen()) {
        const std::string text = Poco::format("error opening alsa device '%s'. res=%d", device, opened);
        poco_error(*logger, text);
        throw InputOutputException(text);
    }
    alsa::PcmSettings settings;
    settings.format = SND_PCM_FORMAT_S16_LE;
    settings.rate = static_cast<unsigned int>(format.sampleRate());
    settings.channels = static_cast<unsigned int>(format.numChannels());
    settings.bufferSize = requestedBuffer;
    settings.periodSize = requestedPeriod;
    check(pcm.setHardware(settings));
    if (requestedBuffer != 0 && pcm.bufferSize() != requestedBuffer) {
        poco_warning_f2(*logger, "buffer size mismatch: requested=%?u obtained=%?u", requestedBuffer,
                        static_cast<unsigned long>(pcm.bufferSize()));
    }
    if (requestedPeriod != 0 && pcm.periodSize() != requestedPeriod) {
        poco_warning_f2(*logger, "period size mismatch: requested=%?u obtained=%?u", requestedPeriod,
                        static_cast<unsigned long>(pcm.periodSize()));
    }
    // Playback starts only once the device buffer is full.
    check(pcm.start(pcm.bufferSize()));
}

void AlsaFastSinkImpl::drain() {
    snd_pcm_drain(pcm.get());
}

void AlsaFastSinkImpl::flush() {}

ReturnCode AlsaFastSinkImpl::writeFrame(AudioFrame& frame) {
    if (!fitsFormat(frame, format)) {
        return ReturnCode::E_BADVAL;
    }
    const AVFrame* av = frame.frame;
    const snd_pcm_uframes_t n = static_cast<snd_pcm_uframes_t>(av->nb_samples);
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm.get(), av->data[0], n);
    if (written == -EPIPE) {
        // The frame is dropped; the device restarts once its buffer is full again.
        ++xruns;
        handleXrun();
        return ReturnCode::OK;
    }
    falseAlarms = 0;
    if (written < 0) {
        poco_error_f1(*logger, "unhandled error writing to alsa PCM: ret=%d", static_cast<int>(written));
        return ReturnCode::E_IO;
    }
    if (static_cast<snd_pcm_uframes_t>(written) != n) {
        poco_warning_f2(*logger, "bad write: requested=%d written=%d", av->nb_samples, static_cast<int>(written));
    }
    samplesWritten += static_cast<std::int64_t>(n);
    return ReturnCode::OK;
}

void AlsaFastSinkImpl::handleXrun() {
    snd_pcm_status_t* status;
    snd_pcm_status_alloca(&status);
    snd_pcm_status(pcm.get(), status);
    const snd_pcm_state_t state = snd_pcm_status_get_state(status);
    if (state == SND_PCM_STATE_XRUN) {
        falseAlarms = 0;
        if (snd_pcm_recover(pcm.get(), -EPIPE, 0) == 0) {
            if (logger->warning()) {
                poco_warning_f1(*logger, "alsa xrun (recovered) level=%?d samples",
                                static_cast<std::int64_t>(queuedFrames()));
            }
        } else if (logger->error()) {
            poco_error_f1(*logger, "alsa xrun (recovery FAILED) level=%?d", static_cast<std::int64_t>(queuedFrames()));
        }
        return;
    }
    ++falseAlarms;
    if (falseAlarms % 100 == 0 && logger->notice()) {
        poco_notice_f3(*logger, "xrun (false alarm) state=%d level=%?d samples (repeated %u times)",
                       static_cast<int>(state), static_cast<std::int64_t>(queuedFrames()), falseAlarms);
    }
}

long AlsaFastSinkImpl::queuedFrames() {
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm.get());
    if (avail < 0) {
        return 0; // an error code: the device is not running
    }
    const long queued = static_cast<long>(pcm.bufferSize()) - static_cast<long>(avail);
    // After an underrun avail can exceed the buffer; nothing is queued then.
    return queued < 0 ? 0 : queued;
}

int AlsaFastSinkImpl::getBufferLevel(int unit) {
    if (unit == 1000) {
        return static_cast<int>(1000LL * queuedFrames() / format.sampleRate());
    }
    if (unit == format.sampleRate()) {
        return static_cast<int>(queuedFrames());
    }
    return -1;
}

int AlsaFastSinkImpl::getNumXruns() {
    return xruns.load();
}

std::int64_t AlsaFastSinkImpl::getSampleCount() {
    return samplesWritten.load();
}

} // namespace vela
