#include "audio/AlsaFastSinkImpl.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "QuotedText.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vela {

namespace {

constexpr std::chrono::seconds REOPEN_INTERVAL(1);

} // namespace

AlsaFastSinkImpl::AlsaFastSinkImpl(const std::string& sinkName, Poco::Logger* sinkLogger, const std::string& deviceName,
                                   const FrameFormat& sinkFormat, unsigned int requestedBuffer,
                                   unsigned int requestedPeriod)
    : AlsaSinkImpl(sinkName, sinkLogger),
      device(deviceName),
      format(sinkFormat),
      requestedBuffer(requestedBuffer),
      requestedPeriod(requestedPeriod) {
    if (format.avSampleFormat() != AV_SAMPLE_FMT_S16) {
        const std::string text = Poco::format("only sample format %d is allowed", static_cast<int>(AV_SAMPLE_FMT_S16));
        poco_error(*logger, text);
        throw UnsupportedException(text);
    }
    try {
        pcm = open();
    } catch (const Exception& e) {
        poco_error(*logger, quotedText(e.what()));
        throw;
    }
    prepareGathering();
}

AlsaFastSinkImpl::~AlsaFastSinkImpl() = default;

void AlsaFastSinkImpl::check(const alsa::PcmFailure& failure) {
    if (!failure) {
        return;
    }
    // A device that refuses a parameter would otherwise play at the wrong
    // rate or format while the sink reports success.
    throw InputOutputException(Poco::format("%s failed on alsa device '%s': %s", std::string(failure.call), device,
                                            alsa::errorText(failure.error)));
}

alsa::Pcm AlsaFastSinkImpl::open() {
    alsa::Pcm opened;
    const int result = opened.open(device, SND_PCM_STREAM_PLAYBACK);
    if (result != 0 || !opened.isOpen()) {
        throw InputOutputException(Poco::format("error opening alsa device '%s'. res=%d", device, result));
    }
    alsa::PcmSettings settings;
    settings.format = SND_PCM_FORMAT_S16_LE;
    settings.rate = static_cast<unsigned int>(format.sampleRate());
    settings.channels = static_cast<unsigned int>(format.numChannels());
    settings.bufferSize = requestedBuffer;
    settings.periodSize = requestedPeriod;
    check(opened.setHardware(settings));
    if (requestedBuffer == 0) {
        poco_information_f2(*logger, "no buffer size requested: obtained=%?u period=%?u",
                            static_cast<unsigned long>(opened.bufferSize()),
                            static_cast<unsigned long>(opened.periodSize()));
    } else if (opened.bufferSize() != requestedBuffer) {
        poco_warning_f2(*logger, "buffer size mismatch: requested=%?u obtained=%?u", requestedBuffer,
                        static_cast<unsigned long>(opened.bufferSize()));
    }
    if (requestedPeriod != 0 && opened.periodSize() != requestedPeriod) {
        poco_warning_f2(*logger, "period size mismatch: requested=%?u obtained=%?u", requestedPeriod,
                        static_cast<unsigned long>(opened.periodSize()));
    }
    // Playback starts only once the device buffer is full.
    check(opened.start(opened.bufferSize()));
    return opened;
}

void AlsaFastSinkImpl::drain() {
    // A failed write has been logged; the drain plays what the device holds.
    if (!deviceFailed && writeGathered() != ReturnCode::E_IO) {
        snd_pcm_drain(pcm.get());
    }
}

// Gathered frames were accepted: they play like the rest of the queue.
void AlsaFastSinkImpl::flush() {
    if (!deviceFailed) {
        (void)writeGathered(); // a failure has been logged
    }
}

void AlsaFastSinkImpl::prepareGathering() {
    // At most an eighth of a second is held back, whatever the period. A
    // period under 50 ms asks for low latency and an even flow (a loop reads
    // its FIFO at that grain, and held frames drain it in bursts): frames then
    // go straight to the device.
    const snd_pcm_uframes_t shortPeriod = static_cast<snd_pcm_uframes_t>(format.sampleRate() / 20);
    gatherCapacity =
        pcm.periodSize() < shortPeriod
            ? 0
            : std::min<snd_pcm_uframes_t>(pcm.periodSize(), static_cast<snd_pcm_uframes_t>(format.sampleRate() / 8));
    frameBytes = static_cast<std::size_t>(format.numChannels()) * sizeof(std::int16_t);
    gathering.assign(gatherCapacity * frameBytes, 0);
    gathered = 0;
}

// A blocking writer keeps the device filled to within a period. Frames are
// held only while it is that full, so holding them costs no margin.
bool AlsaFastSinkImpl::deviceAhead() {
    if (snd_pcm_state(pcm.get()) != SND_PCM_STATE_RUNNING) {
        return false;
    }
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
    return avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) <= pcm.periodSize();
}

ReturnCode AlsaFastSinkImpl::writeFrame(AudioFrame& frame) {
    if (!fitsFormat(frame, format)) {
        return ReturnCode::E_BADVAL;
    }
    if (deviceFailed && !reopenWhenDue()) {
        return ReturnCode::E_IO;
    }
    const AVFrame* av = frame.frame;
    const snd_pcm_uframes_t n = static_cast<snd_pcm_uframes_t>(av->nb_samples);
    // Only frames of at most a quarter period are worth gathering.
    const bool small = 4 * n <= gatherCapacity;
    if (!small || static_cast<snd_pcm_uframes_t>(gathered.load()) + n > gatherCapacity) {
        const std::int32_t xrunsBefore = xruns.load();
        const ReturnCode result = writeGathered();
        if (result != ReturnCode::OK) {
            return result;
        }
        if (xruns.load() != xrunsBefore) {
            return ReturnCode::OK; // this write met the underrun: its frame is dropped
        }
        if (!small) {
            return writeBlock(av->data[0], n, 0);
        }
    }
    const snd_pcm_uframes_t held = static_cast<snd_pcm_uframes_t>(gathered.load());
    std::memcpy(gathering.data() + held * frameBytes, av->data[0], n * frameBytes);
    if (deviceAhead()) {
        gathered = static_cast<long>(held + n);
        samplesWritten += static_cast<std::int64_t>(n);
        return ReturnCode::OK;
    }
    gathered = 0;
    return writeBlock(gathering.data(), held + n, held);
}

ReturnCode AlsaFastSinkImpl::writeGathered() {
    const snd_pcm_uframes_t held = static_cast<snd_pcm_uframes_t>(gathered.load());
    if (held == 0) {
        return ReturnCode::OK;
    }
    gathered = 0;
    return writeBlock(gathering.data(), held, held);
}

ReturnCode AlsaFastSinkImpl::writeBlock(const std::uint8_t* data, snd_pcm_uframes_t n, snd_pcm_uframes_t held) {
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm.get(), data, n);
    if (written == -EPIPE) {
        // The new frame is dropped; the device restarts once its buffer is full again.
        ++xruns;
        if (handleXrun()) {
            const snd_pcm_sframes_t rewritten = held > 0 ? snd_pcm_writei(pcm.get(), data, held) : 0;
            if (rewritten != static_cast<snd_pcm_sframes_t>(held)) {
                poco_warning_f2(*logger, "gathered frames lost after underrun: held=%d written=%d",
                                static_cast<int>(held), static_cast<int>(rewritten));
            }
            return ReturnCode::OK;
        }
        closeForReopen();
        return ReturnCode::E_IO;
    }
    falseAlarms = 0;
    if (written < 0) {
        int leftOut = 0;
        if (writeErrors.count(leftOut)) {
            poco_error_f2(*logger, "unhandled error writing to alsa PCM: ret=%d (%d more not logged)",
                          static_cast<int>(written), leftOut);
        }
        if (snd_pcm_recover(pcm.get(), static_cast<int>(written), 1) != 0) {
            closeForReopen();
        }
        return ReturnCode::E_IO;
    }
    if (static_cast<snd_pcm_uframes_t>(written) != n) {
        poco_warning_f2(*logger, "bad write: requested=%d written=%d", static_cast<int>(n), static_cast<int>(written));
    }
    samplesWritten += static_cast<std::int64_t>(n - held);
    return ReturnCode::OK;
}

bool AlsaFastSinkImpl::handleXrun() {
    snd_pcm_status_t* status;
    snd_pcm_status_alloca(&status);
    snd_pcm_status(pcm.get(), status);
    const snd_pcm_state_t state = snd_pcm_status_get_state(status);
    if (state == SND_PCM_STATE_XRUN) {
        falseAlarms = 0;
        // Silent: the line below is the xrun's record.
        const bool recovered = snd_pcm_recover(pcm.get(), -EPIPE, 1) == 0;
        int leftOut = 0;
        if (!xrunMessages.count(leftOut)) {
            return recovered;
        }
        if (recovered && logger->warning()) {
            poco_warning_f2(*logger, "alsa xrun (recovered) level=%?d samples (%d more not logged)",
                            static_cast<std::int64_t>(queuedFrames()), leftOut);
        } else if (!recovered && logger->error()) {
            poco_error_f2(*logger, "alsa xrun (recovery FAILED) level=%?d (%d more not logged)",
                          static_cast<std::int64_t>(queuedFrames()), leftOut);
        }
        return recovered;
    }
    ++falseAlarms;
    if (falseAlarms % 100 == 0 && logger->notice()) {
        poco_notice_f3(*logger, "xrun (false alarm) state=%d level=%?d samples (repeated %u times)",
                       static_cast<int>(state), static_cast<std::int64_t>(queuedFrames()), falseAlarms);
    }
    return true;
}

// The device is gone for now (unplugged, its sound server away).
void AlsaFastSinkImpl::closeForReopen() {
    deviceFailed = true;
    lastReopen = std::chrono::steady_clock::now();
    gathered = 0;
    std::lock_guard<std::mutex> lock(deviceMutex);
    pcm.close();
}

bool AlsaFastSinkImpl::reopenWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReopen < REOPEN_INTERVAL) {
        return false;
    }
    lastReopen = now;
    alsa::Pcm reopened;
    try {
        reopened = open();
    } catch (const Exception& e) {
        int leftOut = 0;
        if (writeErrors.count(leftOut)) {
            poco_error_f2(*logger, "cannot reopen: %s (%d more not logged)", vela::quotedText(e.what()), leftOut);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        pcm = std::move(reopened);
    }
    prepareGathering();
    deviceFailed = false;
    poco_notice_f1(*logger, "alsa device '%s' reopened", device);
    return true;
}

long AlsaFastSinkImpl::queuedFrames() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!pcm.isOpen()) {
        return 0;
    }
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
        return static_cast<int>(1000LL * (queuedFrames() + gathered.load()) / format.sampleRate());
    }
    if (unit == format.sampleRate()) {
        return static_cast<int>(queuedFrames() + gathered.load());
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
