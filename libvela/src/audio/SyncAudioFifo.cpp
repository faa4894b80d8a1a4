/*
 * Takes PCM in frames of varying size into a fixed-capacity FIFO and sends it on in frames of one
 * size at real-time pace. writeFrame discards the oldest samples rather than wait when space runs
 * out. On a thread of its own, runTimer waits for a periodic timerfd and calls tick, which reads
 * one frame under the mutex and dispatches it after letting go. That thread starts in the
 * constructor and is never restarted: drain, flush, the destructor or a timer error ends it. The
 * public class forwards to the implementation, which is both its sink and its source.
 */
#include "audio/SyncAudioFifo.h"

#include "Exception.h"
#include "audio/Rational.h"
#include "audio/SyncAudioFifoImpl.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vela {

namespace {

const FrameFormat& checkedSizes(const FrameFormat& format, int capacity, int dispatchFrameSize) {
    // An interval of a second or more cannot be armed; a capacity below one
    // frame would never dispatch.
    if (dispatchFrameSize < 1 || dispatchFrameSize >= format.sampleRate()) {
        // At 48000 Hz sizes from 1 to 47999 pass. A rate of 0 is refused here as well, since no
        // size of at least 1 lies below it.
        throw InvalidArgumentsException(Poco::format("invalid dispatch frame size %d for a sample rate of %d",
                                                     dispatchFrameSize, format.sampleRate()));
    }
    if (capacity < dispatchFrameSize) {
        throw InvalidArgumentsException(
            Poco::format("FIFO capacity %d below the dispatch frame size %d", capacity, dispatchFrameSize));
    }
    return format;
}

} // namespace

// Microseconds, rounded down: 480 samples at 48000 Hz give 10000, and 1024 give 21333 instead of
// 21333.3. The widening comes first because 4096 * 1000000 would already overflow a 32-bit int.
std::int64_t SyncAudioFifoImpl::intervalFor(int dispatchFrameSize, int sampleRate) {
    return static_cast<std::int64_t>(dispatchFrameSize) * 1000000 / sampleRate;
}

SyncAudioFifoImpl::SyncAudioFifoImpl(Poco::Logger& logger, const std::string& name, const FrameFormat& fifoFormat,
                                     int fifoCapacity, int frameSize)
    : FrameSourceImpl(name, &logger),
      FrameSinkImpl(name, &logger),
      log(logger),
      format(checkedSizes(fifoFormat, fifoCapacity, frameSize)),
      capacity(fifoCapacity),
      dispatchFrameSize(frameSize),
      intervalUs(intervalFor(frameSize, fifoFormat.sampleRate())),
      store(av_audio_fifo_alloc(fifoFormat.avSampleFormat(), fifoFormat.numChannels(), fifoCapacity)) {
    if (!store) {
        throw std::bad_alloc();
    }
    poco_information(log, Poco::format("frame sizes: dispatch=%d samples, interval to dispatch:%?d us",
                                       dispatchFrameSize, intervalUs));
    // Started last, since the loop uses the store and the other members at once.
    timerThread = std::thread([this] { timerLoop(); });
}

SyncAudioFifoImpl::~SyncAudioFifoImpl() {
    {
        Lock lock(mutex);
        // The thread notices the flag at its next timer expiry, so the join can take about one
        // interval, plus any dispatch in progress. After drain() the thread is already joined,
        // hence the joinable() test.
        stopRequested = true;
    }
    if (timerThread.joinable()) {
        timerThread.join();
    }
}

// ---- write side -----------------------------------------------------------

void SyncAudioFifoImpl::discardFor(int n) {
    // The caller holds the mutex. With capacity 4800, 4000 queued and 1024 arriving, the excess is
    // 224, and the 224 oldest samples go.
    const int queued = av_audio_fifo_size(store.get());
    // A frame larger than the store keeps only its newest part: the queue and
    // the frame's head go.
    const int excess = queued + n - capacity;
    if (excess <= 0) {
        return;
    }
    // With capacity 1000, 300 queued and 1200 arriving, the excess is 500: all 300 queued samples
    // are drained here, and the other 200 are the head that writeFrame skips.
    av_audio_fifo_drain(store.get(), std::min(excess, queued));
    poco_warning(log, Poco::format("Removing %d samples from FIFO", excess));
}

ReturnCode SyncAudioFifoImpl::writeFrame(AudioFrame& audioFrame) {
    ReturnCode checked = pcmfifo::checkInput(log, format, audioFrame);
    if (!checked.ok) {
        return checked;
    }
    const AVFrame* frame = audioFrame.frame;
    const int n = frame->nb_samples;
    const int skip = n > capacity ? n - capacity : 0;
    // The step from one sample to the next within a plane: 16-bit stereo takes 4 bytes
    // interleaved, but 2 in each plane when planar.
    const int bytesPerSample = format.sampleSize() * (format.isPlanar() ? 1 : format.numChannels());
    void* data[AV_NUM_DATA_POINTERS] = {};
    for (int plane = 0; plane < (format.isPlanar() ? format.numChannels() : 1); ++plane) {
        data[plane] = frame->extended_data[plane] + static_cast<std::ptrdiff_t>(skip) * bytesPerSample;
    }

    Lock lock(mutex);
    // Room is made under the same lock as the write, so no second writer can take it.
    // av_audio_fifo_write enlarges a FIFO that is too small, so without this step the store would
    // grow past its capacity.
    discardFor(n);
    const int written = av_audio_fifo_write(store.get(), data, n - skip);
    // Also catches negative error codes.
    if (written < n - skip) {
        poco_error(log, Poco::format("writing into buffer. expected=%d written=%d.", n - skip, written));
        poco_error(log, "erro writing frame.");
        return ReturnCode::E_BADVAL;
    }
    return ReturnCode::OK;
}

void SyncAudioFifoImpl::drain() {
    {
        Lock lock(mutex);
        // The thread keeps its normal pace while draining. With 5000 samples queued and frames of
        // 1024, four frames go out and 904 samples stay behind.
        draining = true;
        // The wait releases the mutex, which tick needs to empty the store.
        endedCond.wait(lock, [this] { return threadEnded; });
    }
    timerThread.join();
}

void SyncAudioFifoImpl::flush() {
    Lock lock(mutex);
    // Unlike clear(), this also ends the timer thread, without waiting for it.
    av_audio_fifo_reset(store.get());
    stopRequested = true;
}

// ---- timer thread ---------------------------------------------------------

void SyncAudioFifoImpl::timerLoop() {
    poco_information(log, "Starting Timer Thread");
    const int timerFd = timerfd_create(CLOCK_MONOTONIC, 0);
    if (timerFd < 0) {
        poco_error(log, "Failed creating timerfd");
    } else {
        runTimer(timerFd);
    }
    poco_information(log, "Exiting timer thread");
    if (timerFd >= 0) {
        close(timerFd);
    }
    // Reached even when the timer could not be created; otherwise drain() would wait forever.
    Lock lock(mutex);
    threadEnded = true;
    endedCond.notify_all();
}

void SyncAudioFifoImpl::runTimer(int timerFd) {
    poco_warning(log, Poco::format("My Interval Timer: %?d", intervalUs));
    itimerspec period{};
    // Stays below the 1000000000 ns that timerfd rejects, because checkedSizes keeps the interval
    // under a second.
    period.it_interval.tv_nsec = static_cast<long>(intervalUs * 1000);
    // A zero it_value would disarm the timer; this way the first expiry comes after one full
    // interval.
    period.it_value = period.it_interval;
    if (timerfd_settime(timerFd, 0, &period, nullptr) < 0) {
        poco_error(log, "error timerfd_settime");
        return;
    }
    AudioFrame out; // one frame, reused for every tick; its map stays empty
    for (;;) {
        {
            Lock lock(mutex);
            if (stopRequested) {
                return;
            }
        }
        pollfd waiter{timerFd, POLLIN, 0};
        const int polled = poll(&waiter, 1, -1);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            poco_error(log, "Error timer poll");
            return;
        }
        if ((waiter.revents & POLLIN) == 0) {
            continue;
        }
        std::uint64_t expirations = 0; // missed intervals are not made up
        // The read resets the expiry count; without it poll would return at once every time. If a
        // slow dispatch let three intervals pass, the count is 3 but just one tick follows.
        if (read(timerFd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) {
            poco_error(log, "Error reading from timer fd");
            return;
        }
        if (!tick(out)) {
            return;
        }
    }
}

bool SyncAudioFifoImpl::tick(AudioFrame& out) {
    // A failed allocation costs only this tick; true keeps the timer running.
    if (!pcmfifo::prepareFrame(out.frame, format, dispatchFrameSize)) {
        poco_error(log, Poco::format("cannot allocate a frame of %d samples", dispatchFrameSize));
        return true;
    }
    FrameUnref unref{out.frame};
    out.metadata.clear();
    int r = 0;
    bool lastOfDrain = false;
    {
        Lock lock(mutex);
        // Tested again because a stop may have been requested during the wait in poll.
        if (stopRequested) {
            return false;
        }
        // Too few samples send nothing, not even silence, and they stay queued for a later tick.
        if (av_audio_fifo_size(store.get()) < dispatchFrameSize) {
            if (draining) {
                return false; // a remainder below one frame is never sent
            }
            poco_warning(log, "Not enough samples to dispatch!");
            return true;
        }
        r = av_audio_fifo_read(store.get(), reinterpret_cast<void**>(out.frame->extended_data), dispatchFrameSize);
        if (r < 0) {
            poco_error(log, Poco::format("failed to read from fifo. error=%d", r));
            return true;
        }
        if (r < dispatchFrameSize) {
            poco_warning(log, Poco::format("short read. expected=%d read=%d", dispatchFrameSize, r));
            out.frame->nb_samples = r;
        }
        if (r > 0) {
            // Done under the lock because setTimebase may change the time base from another
            // thread.
            ptsClock.stamp(out.frame, r, format.sampleRate(), timeBaseNum, timeBaseDen);
        }
        // Ends a drain right after its last full frame instead of waiting one more interval to
        // find the store short.
        lastOfDrain = draining && av_audio_fifo_size(store.get()) < dispatchFrameSize;
    }
    // Runs outside the lock, so a slow sink does not hold up writeFrame or getDelay.
    if (r > 0) {
        // The timer paces the writes already: no back-off after a failure.
        static_cast<void>(pcmfifo::dispatch(log, *this, out));
    }
    return !lastOfDrain;
}

// ---- control --------------------------------------------------------------

std::int64_t SyncAudioFifoImpl::getCapacity(int unitsPerSecond) const {
    // Needs no lock, as the capacity does not change after construction.
    return pcmfifo::capacityIn(capacity, unitsPerSecond, format.sampleRate());
}

std::int64_t SyncAudioFifoImpl::getDelay(int unitsPerSecond) const {
    Lock lock(mutex);
    return pcmfifo::delayIn(store.get(), unitsPerSecond, format.sampleRate());
}

void SyncAudioFifoImpl::setTimebase(int num, int den) {
    // Both parts change under one lock, so no frame is stamped with a mixed pair.
    Lock lock(mutex);
    timeBaseNum = num;
    timeBaseDen = den;
}

void SyncAudioFifoImpl::clear() {
    Lock lock(mutex);
    // Only the queued samples go; the timer thread and the timestamp clock carry on.
    av_audio_fifo_reset(store.get());
}

SyncAudioFifo::SyncAudioFifo(const FrameFormat& format, int capacity, int dispatchFrameSize)
    : ObjectBase("afifo"),
      impl(std::make_unique<SyncAudioFifoImpl>(getLogger(), getObjectName(), format, capacity, dispatchFrameSize)) {
    // One object serves both roles, so writes and dispatches share its store and mutex. The bases
    // get plain pointers, while `impl` keeps ownership.
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
    impl->sourceSide = impl.get();
}

SyncAudioFifo::~SyncAudioFifo() = default;

std::int64_t SyncAudioFifo::getCapacity(int unitsPerSecond) const {
    return impl->getCapacity(unitsPerSecond);
}

std::int64_t SyncAudioFifo::getDelay(int unitsPerSecond) const {
    return impl->getDelay(unitsPerSecond);
}

void SyncAudioFifo::setTimebase(const Rational& timeBase) {
    impl->setTimebase(timeBase.numerator, timeBase.denominator);
}

void SyncAudioFifo::clear() {
    impl->clear();
}

} // namespace vela
