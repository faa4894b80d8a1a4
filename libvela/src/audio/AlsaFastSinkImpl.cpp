#include "audio/AlsaFastSinkImpl.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "QuotedText.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vela {

namespace {

constexpr std::chrono::seconds REOPEN_INTERVAL(1);
/// A device that takes nothing for this long, or for two buffers if they are
/// longer, has stopped. A healthy one frees a period every period, but the
/// PulseAudio plug-in's stream took up to 1.5 s to play after its start.
constexpr std::chrono::milliseconds kMinStall(3000);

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
    // Writes wait in a poll of our own, which has a bound.
    if (const int result = snd_pcm_nonblock(opened.get(), 1); result < 0) {
        check(alsa::PcmFailure{"snd_pcm_nonblock", result});
    }
    return opened;
}

void AlsaFastSinkImpl::drain() {
    // A failed write has been logged; the drain plays what the device holds.
    if (!deviceFailed && writeGathered() != ReturnCode::E_IO) {
        // A non-blocking drain would return before the queue has played.
        snd_pcm_nonblock(pcm.get(), 0);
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

std::chrono::milliseconds AlsaFastSinkImpl::stallBound() const {
    const auto twoBuffers = std::chrono::milliseconds(2000LL * static_cast<long long>(pcm.bufferSize()) /
                                                      static_cast<long long>(format.sampleRate()));
    return std::max(kMinStall, twoBuffers);
}

void AlsaFastSinkImpl::waitWritable(int timeoutMs) {
    pollfd fds[8];
    const int count = snd_pcm_poll_descriptors(pcm.get(), fds, 8);
    if (count <= 0) {
        ::poll(nullptr, 0, timeoutMs);
        return;
    }
    if (::poll(fds, static_cast<nfds_t>(count), timeoutMs) <= 0) {
        return;
    }
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm.get(), fds, static_cast<unsigned>(count), &revents) < 0 ||
        (revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
        return; // for the write to report
    }
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
    if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= pcm.periodSize() ||
        snd_pcm_state(pcm.get()) != SND_PCM_STATE_RUNNING) {
        return;
    }
    // A plug-in (PulseAudio's) may call its descriptor ready before avail_min
    // is free and keep it ready: polling it again would spin. The rest frees
    // at the device's rate.
    const long long missing = static_cast<long long>(pcm.periodSize()) - avail;
    const int missingMs = static_cast<int>((missing * 1000 + format.sampleRate() - 1) / format.sampleRate());
    ::poll(nullptr, 0, std::min(missingMs, timeoutMs));
}

snd_pcm_sframes_t AlsaFastSinkImpl::writeWaiting(const std::uint8_t* data, snd_pcm_uframes_t n) {
    snd_pcm_uframes_t done = 0;
    auto moved = std::chrono::steady_clock::now();
    while (done < n) {
        const snd_pcm_sframes_t result = snd_pcm_writei(pcm.get(), data + done * frameBytes, n - done);
        if (result > 0) {
            done += static_cast<snd_pcm_uframes_t>(result);
            moved = std::chrono::steady_clock::now();
            continue;
        }
        if (result < 0 && result != -EAGAIN) {
            return done > 0 ? static_cast<snd_pcm_sframes_t>(done) : result;
        }
        const auto left = stallBound() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - moved);
        if (left.count() <= 0) {
            return -ETIMEDOUT;
        }
        waitWritable(static_cast<int>(left.count()));
    }
    return static_cast<snd_pcm_sframes_t>(done);
}

bool AlsaFastSinkImpl::restartStalled() {
    int leftOut = 0;
    if (xrunMessages.count(leftOut)) {
        poco_warning_f3(*logger,
                        "alsa device took nothing for %d ms: restarted (level=%?d samples, %d more not logged)",
                        static_cast<int>(stallBound().count()), static_cast<std::int64_t>(queuedFrames()), leftOut);
    }
    snd_pcm_drop(pcm.get());
    return snd_pcm_prepare(pcm.get()) == 0;
}

ReturnCode AlsaFastSinkImpl::writeBlock(const std::uint8_t* data, snd_pcm_uframes_t n, snd_pcm_uframes_t held) {
    const snd_pcm_sframes_t written = writeWaiting(data, n);
    if (written == -ETIMEDOUT) {
        // What was not taken is dropped, as in an underrun.
        ++xruns;
        if (restartStalled()) {
            return ReturnCode::OK;
        }
        closeForReopen();
        return ReturnCode::E_IO;
    }
    if (written == -EPIPE) {
        // The new frame is dropped; the device restarts once its buffer is full again.
        ++xruns;
        if (handleXrun()) {
            const snd_pcm_sframes_t rewritten = held > 0 ? writeWaiting(data, held) : 0;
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
