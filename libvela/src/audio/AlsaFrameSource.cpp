#include "audio/AlsaFrameSource.h"

#include "ErrorRepeatCounter.h"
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

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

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

// A repeated text says how often it came.
std::string withRepeats(const std::string& text, const ErrorRepeatCounter& counter) {
    return counter.repeats() == 0 ? text : Poco::format("%s (repeated %d times)", text, counter.repeats());
}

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
          requestedPeriodSize(periodSize),
          wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd < 0) {
            throw InputOutputException("cannot make the capture's wake-up descriptor");
        }
    }
    ~Impl() override {
        pcm.close();
        ::close(wakeFd);
    }

    ReturnCode open();
    void close() { pcm.close(); }
    ReturnCode readFrame(int* samplesRead);
    ReturnCode waitForFrame(unsigned int timeoutMs);
    void wakeUp() {
        const std::uint64_t one = 1;
        static_cast<void>(::write(wakeFd, &one, sizeof one));
    }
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
        lastOpenFailed = true;
        close();
        return ReturnCode::E_IO;
    }
    /// False when an overrun could not be recovered.
    bool recoverOverrun();
    std::uint32_t readSize() const { return requestedPeriodSize != 0 ? requestedPeriodSize : periodSize; }
    /// Reads `n` frames, waiting for them as long as it takes.
    snd_pcm_sframes_t readWhole(void* data, snd_pcm_uframes_t n);
    /// Waits at most `timeoutMs` (-1: no bound) until `need` frames can be
    /// read, watching the wake-up's descriptor too when `wakeable`; true when
    /// woken. May return early: the caller looks again.
    bool waitFor(snd_pcm_uframes_t need, int timeoutMs, bool wakeable);
    /// Polls the wake-up's descriptor alone, or sleeps when not `wakeable`;
    /// true when woken.
    bool idle(int timeoutMs, bool wakeable);

    /// Wakes a waitForFrame from another thread.
    const int wakeFd;
    bool lastOpenFailed = false;
    ErrorRepeatCounter readErrors;
};

ReturnCode AlsaFrameSource::Impl::open() {
    if (pcm.isOpen()) {
        poco_error(log, "capture device already open.");
        return ReturnCode::E_BADSTATE;
    }
    // Each retry of a device that keeps failing logs its failure alone.
    if (!lastOpenFailed) {
        poco_information_f1(log, "Initialize Capture device %s", device);
    }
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
    // Capture starts with the first read of a whole period; the descriptors
    // wait for a whole read.
    if (const alsa::PcmFailure failure = pcm.start(periodSize, readSize())) {
        return failed(failure.call);
    }
    // Reads wait in poll, where a wake-up can end them.
    if (const int result = snd_pcm_nonblock(pcm.get(), 1); result < 0) {
        return failed("snd_pcm_nonblock");
    }
    lastOpenFailed = false;
    poco_information_f1(log, "Capture device %s initialized!", device);
    return ReturnCode::OK;
}

bool AlsaFrameSource::Impl::recoverOverrun() {
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    snd_pcm_status(pcm.get(), status);
    const int state = static_cast<int>(snd_pcm_status_get_state(status));
    if (state != kXrunState) {
        poco_notice_f1(log, "xrun (false alarm) state=%d", state);
        return true;
    }
    // Silent: the line below is the xrun's record.
    if (snd_pcm_recover(pcm.get(), -EPIPE, 1) == 0) {
        poco_warning(log, "alsa xrun (recovered)");
        return true;
    }
    poco_error(log, "alsa xrun (recovery FAILED)");
    return false;
}

bool AlsaFrameSource::Impl::idle(int timeoutMs, bool wakeable) {
    pollfd wake{wakeable ? wakeFd : -1, POLLIN, 0};
    if (::poll(&wake, 1, timeoutMs) <= 0 || (wake.revents & POLLIN) == 0) {
        return false;
    }
    std::uint64_t count = 0;
    static_cast<void>(::read(wakeFd, &count, sizeof count));
    return true;
}

bool AlsaFrameSource::Impl::waitFor(snd_pcm_uframes_t need, int timeoutMs, bool wakeable) {
    const int count = snd_pcm_poll_descriptors_count(pcm.get());
    std::vector<pollfd> fds(static_cast<std::size_t>(count > 0 ? count : 0) + 1);
    const int filled = count > 0 ? snd_pcm_poll_descriptors(pcm.get(), fds.data(), static_cast<unsigned>(count)) : 0;
    const std::size_t deviceFds = static_cast<std::size_t>(filled > 0 ? filled : 0);
    fds[deviceFds] = pollfd{wakeable ? wakeFd : -1, POLLIN, 0};
    if (::poll(fds.data(), deviceFds + 1, timeoutMs) <= 0) {
        return false;
    }
    if ((fds[deviceFds].revents & POLLIN) != 0) {
        std::uint64_t count64 = 0;
        static_cast<void>(::read(wakeFd, &count64, sizeof count64));
        return true;
    }
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm.get(), fds.data(), static_cast<unsigned>(deviceFds), &revents) < 0 ||
        (revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
        return false; // for the read to report
    }
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
    if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= need ||
        snd_pcm_state(pcm.get()) != SND_PCM_STATE_RUNNING) {
        return false;
    }
    // Some plug-ins (PulseAudio's) call their descriptor ready while less
    // than avail_min is there, and keep it ready: polling it again would
    // spin. The rest comes at the device's rate.
    const std::uint64_t rate = static_cast<std::uint64_t>(format.sampleRate());
    const std::uint64_t missing = need - static_cast<snd_pcm_uframes_t>(avail);
    const int missingMs = static_cast<int>((missing * 1000 + rate - 1) / rate);
    return idle(timeoutMs < 0 ? missingMs : std::min(missingMs, timeoutMs), wakeable);
}

snd_pcm_sframes_t AlsaFrameSource::Impl::readWhole(void* data, snd_pcm_uframes_t n) {
    for (;;) {
        // A read of what is there would come short: wait for the whole frame.
        // The first read of a prepared device starts the capture.
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
        if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= n ||
            snd_pcm_state(pcm.get()) == SND_PCM_STATE_PREPARED) {
            const snd_pcm_sframes_t result = alsa::captureRead.load()(pcm.get(), data, n);
            if (result != -EAGAIN) {
                return result;
            }
        }
        static_cast<void>(waitFor(n, -1, false));
    }
}

ReturnCode AlsaFrameSource::Impl::waitForFrame(unsigned int timeoutMs) {
    if (!pcm.isOpen()) {
        return ReturnCode::E_BADSTATE;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_PREPARED) {
            static_cast<void>(snd_pcm_start(pcm.get()));
        }
        // An error is for the read to report and handle.
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
        if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= readSize()) {
            return ReturnCode::OK;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || waitFor(readSize(), static_cast<int>(left.count()), true)) {
            return ReturnCode::E_TIMEOUT;
        }
    }
}

ReturnCode AlsaFrameSource::Impl::readFrame(int* samplesRead) {
    if (!pcm.isOpen()) {
        poco_error(log, "alsa is not open.");
        return ReturnCode::E_BADSTATE;
    }
    const std::uint32_t size = readSize();
    AVFrame* avFrame = frame.frame;
    // av_frame_unref after the last read cleared format and layout too.
    avFrame->nb_samples = static_cast<int>(size);
    avFrame->format = format.avSampleFormat();
    avFrame->sample_rate = format.sampleRate();
    compat::setFrameLayout(avFrame, format.avChannelLayout(), format.numChannels());
    if (av_frame_get_buffer(avFrame, 0) < 0) {
        throw std::bad_alloc();
    }
    // The buffer goes after delivery, also when the read or the sink throws;
    // a sink that keeps the frame holds its own reference.
    const BufferRelease release{avFrame};
    const snd_pcm_sframes_t result = readWhole(avFrame->data[0], size);
    if (samplesRead != nullptr) {
        *samplesRead = result > 0 ? static_cast<int>(result) : 0;
    }
    if (result == -EPIPE) {
        poco_error(log, "overrun detected.");
        // One that cannot be recovered is a device gone, not an overrun.
        return recoverOverrun() ? ReturnCode::E_PIPE : ReturnCode::E_IO;
    }
    if (result < 0) {
        const std::string text =
            Poco::format("snd_pcm_readi failed: %s\n", std::string(snd_strerror(static_cast<int>(result))));
        if (readErrors.count(text)) {
            poco_error(log, withRepeats(text, readErrors));
        }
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

ReturnCode AlsaFrameSource::waitForFrame(unsigned int timeoutMs) {
    return impl->waitForFrame(timeoutMs);
}

void AlsaFrameSource::wakeUp() {
    impl->wakeUp();
}

long AlsaFrameSource::getBufferLevel() {
    return impl->getBufferLevel();
}

} // namespace vela
