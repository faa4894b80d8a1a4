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
    try {
        open(requestedBuffer, requestedPeriod);
    } catch (...) {
        release();
        throw;
    }
}

AlsaFastSinkImpl::~AlsaFastSinkImpl() {
    release();
}

void AlsaFastSinkImpl::release() noexcept {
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

void AlsaFastSinkImpl::check(int result, const char* call) {
    if (result >= 0) {
        return;
    }
    // A device that refuses a parameter would otherwise play at the wrong
    // rate or format while the sink reports success.
    const std::string text = Poco::format("%s failed on alsa device '%s': %s", std::string(call), device,
                                          std::string(snd_strerror(result)));
    poco_error(*logger, text);
    throw InputOutputException(text);
}

void AlsaFastSinkImpl::open(unsigned int requestedBuffer, unsigned int requestedPeriod) {
    const int opened = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (opened != 0 || pcm == nullptr) {
        const std::string text = Poco::format("error opening alsa device '%s'. res=%d", device, opened);
        poco_error(*logger, text);
        throw InputOutputException(text);
    }
    check(snd_pcm_hw_params_malloc(&hwParams), "snd_pcm_hw_params_malloc");
    check(snd_pcm_hw_params_any(pcm, hwParams), "snd_pcm_hw_params_any");
    check(snd_pcm_hw_params_set_access(pcm, hwParams, SND_PCM_ACCESS_RW_INTERLEAVED), "snd_pcm_hw_params_set_access");
    check(snd_pcm_hw_params_set_format(pcm, hwParams, SND_PCM_FORMAT_S16_LE), "snd_pcm_hw_params_set_format");
    check(snd_pcm_hw_params_set_rate_resample(pcm, hwParams, 0), "snd_pcm_hw_params_set_rate_resample");
    check(snd_pcm_hw_params_set_rate(pcm, hwParams, static_cast<unsigned int>(format.sampleRate()), 0),
          "snd_pcm_hw_params_set_rate");
    check(snd_pcm_hw_params_set_channels(pcm, hwParams, static_cast<unsigned int>(format.numChannels())),
          "snd_pcm_hw_params_set_channels");
    // Sizes the device cannot grant exactly are not fatal: the read-back below
    // reports what is in force.
    if (requestedBuffer != 0) {
        snd_pcm_hw_params_set_buffer_size(pcm, hwParams, requestedBuffer);
    }
    if (requestedPeriod != 0) {
        snd_pcm_hw_params_set_period_size(pcm, hwParams, requestedPeriod, 0);
    }
    check(snd_pcm_hw_params(pcm, hwParams), "snd_pcm_hw_params");

    snd_pcm_hw_params_get_buffer_size(hwParams, &bufferSize);
    if (requestedBuffer != 0 && bufferSize != requestedBuffer) {
        poco_warning_f2(*logger, "buffer size mismatch: requested=%?u obtained=%?u", requestedBuffer,
                        static_cast<unsigned long>(bufferSize));
    }
    snd_pcm_hw_params_get_period_size(hwParams, &periodSize, nullptr);
    if (requestedPeriod != 0 && periodSize != requestedPeriod) {
        poco_warning_f2(*logger, "period size mismatch: requested=%?u obtained=%?u", requestedPeriod,
                        static_cast<unsigned long>(periodSize));
    }
    check(snd_pcm_prepare(pcm), "snd_pcm_prepare");

    check(snd_pcm_sw_params_malloc(&swParams), "snd_pcm_sw_params_malloc");
    check(snd_pcm_sw_params_current(pcm, swParams), "snd_pcm_sw_params_current");
    // Playback starts only once the device buffer is full.
    check(snd_pcm_sw_params_set_start_threshold(pcm, swParams, bufferSize), "snd_pcm_sw_params_set_start_threshold");
    check(snd_pcm_sw_params(pcm, swParams), "snd_pcm_sw_params");
}

void AlsaFastSinkImpl::drain() {
    snd_pcm_drain(pcm);
}

void AlsaFastSinkImpl::flush() {}

ReturnCode AlsaFastSinkImpl::writeFrame(AudioFrame& frame) {
    if (!fitsFormat(frame, format)) {
        return ReturnCode::E_BADVAL;
    }
    const AVFrame* av = frame.frame;
    const snd_pcm_uframes_t n = static_cast<snd_pcm_uframes_t>(av->nb_samples);
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm, av->data[0], n);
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
    snd_pcm_status(pcm, status);
    const snd_pcm_state_t state = snd_pcm_status_get_state(status);
    if (state == SND_PCM_STATE_XRUN) {
        falseAlarms = 0;
        if (snd_pcm_recover(pcm, -EPIPE, 0) == 0) {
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
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail < 0) {
        return 0; // an error code: the device is not running
    }
    const long queued = static_cast<long>(bufferSize) - static_cast<long>(avail);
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
