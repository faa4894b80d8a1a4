/*
 * Implements the writers' half and the controls of a PCM buffer that a dispatcher thread empties.
 * writeFrame checks a frame, splits long ones and gives the pieces to storePiece, which discards
 * old samples or waits for room, depending on discardThreshold. One mutex guards the store, the
 * dispatch state and the metadata positions, and three conditions wake the dispatcher, blocked
 * writers and a waiting drain. startDispatcher moves the state from HALTED to RUNNING; a drain
 * lets the queue play out, a flush drops it, and both end in HALTED.
 */
#include "audio/AudioFifoImpl.h"

#include "Exception.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

namespace vela {

namespace {

// The upper bound is the largest 32-bit signed value, so the cast below cannot change the number.
std::int32_t checkedCapacity(unsigned capacity) {
    // Below 16 the default dispatch frame size would be 0.
    if (capacity < 16 || capacity > 0x7fffffffu) {
        throw InvalidArgumentsException(Poco::format("invalid FIFO capacity: %u", capacity));
    }
    return static_cast<std::int32_t>(capacity);
}

// Hands back its argument so that the check can run inside the constructor's initialiser list.
const FrameFormat& checkedFormat(const FrameFormat& format) {
    // Formats read from frames take any rate; every conversion divides by it.
    if (format.sampleRate() <= 0) {
        throw InvalidArgumentsException(Poco::format("invalid sample rate for a FIFO: %d", format.sampleRate()));
    }
    return format;
}

// A capacity of 8000 gives 500 samples per frame; from 16000 on the limit of 1000 holds.
std::int32_t defaultDispatchFrameSize(std::int32_t capacity) {
    return std::min(capacity / 16, 1000);
}

} // namespace

AudioFifoImpl::AudioFifoImpl(Poco::Logger& logger, const std::string& name, const FrameFormat& format,
                             unsigned capacity)
    : FrameSourceImpl(name, &logger),
      FrameSinkImpl(name, &logger),
      log(logger),
      format(checkedFormat(format)),
      capacity(checkedCapacity(capacity)),
      segmentSize(std::min(this->capacity / 8, 2000)),
      sampleRate(format.sampleRate()),
      store(av_audio_fifo_alloc(format.avSampleFormat(), format.numChannels(), this->capacity)),
      dispatchFrameSize(defaultDispatchFrameSize(this->capacity)) {
    if (!store) {
        throw InvalidArgumentsException(
            Poco::format("cannot allocate a FIFO of %d samples for format\n%s", this->capacity, format.toString()));
    }
    // Started last: the thread uses the members above, and an exception thrown while it ran would
    // destroy a joinable std::thread, which terminates the program. It idles until
    // startDispatcher.
    dispatcher = std::thread([this] { dispatchLoop(); });
}

AudioFifoImpl::~AudioFifoImpl() {
    {
        // The flag is set under the mutex so that a waiter about to sleep cannot miss it. The lock
        // ends before the join, because the dispatcher needs the mutex to see the flag.
        Lock lock(mutex);
        stopRequested = true;
        dataCond.notify_all();
        spaceCond.notify_all();
        drainCond.notify_all();
    }
    // Needed after a flush as well: a thread that has already ended stays joinable until it is
    // joined.
    dispatcher.join();
}

// ---- write side -----------------------------------------------------------

ReturnCode AudioFifoImpl::writeFrame(AudioFrame& audioFrame) {
    ReturnCode checked = pcmfifo::checkInput(log, format, audioFrame);
    if (!checked.ok) {
        return checked;
    }
    const AVFrame* frame = audioFrame.frame;
    const int n = frame->nb_samples;

    // With a capacity of 8000 a segment is 1000 samples: a frame of 2500 goes in as 1000, 1000 and
    // 500, one of 1999 in one piece. A piece is thus never longer than a quarter of the capacity,
    // so a blocked writer's piece fits once enough is read. The mutex is free between pieces,
    // which lets the dispatcher read.
    if (n >= 2 * segmentSize) {
        int offset = 0;
        int remaining = n;
        while (remaining > 0) {
            const int k = std::min(segmentSize, remaining);
            // Metadata belongs to the frame's first sample, so only the first piece carries it.
            ReturnCode rc = storePiece(frame, offset, k, offset == 0 ? &audioFrame.metadata : nullptr);
            if (rc.code == ReturnCode::E_BADSTATE.code) {
                continue; // stopped while blocked: the next try reports the state
            }
            if (!rc.ok) {
                poco_error(log, "erro writing segmented frame.");
                return rc;
            }
            offset += k;
            remaining -= segmentSize;
        }
        return ReturnCode::OK;
    }

    ReturnCode rc = storePiece(frame, 0, n, &audioFrame.metadata);
    if (rc.ok || rc.code == ReturnCode::E_BADSTATE.code) {
        return ReturnCode::OK;
    }
    poco_error(log, "erro writing frame.");
    return rc;
}

ReturnCode AudioFifoImpl::storePiece(const AVFrame* frame, int offset, int k, const Metadata* metadata) {
    Lock lock(mutex);
    // A writer that lost the guard to a drain or flush while it waited is cut
    // off, even while the flush is still on its way through the sinks below.
    if (dispatchState != DispatchState::RUNNING || stopRequested || getState() == SinkState::STOPPED) {
        poco_error(log, Poco::format("cannot write frame. state=%d", static_cast<int>(dispatchState)));
        // Must differ from E_BADSTATE, on which writeFrame retries a segment; the same code here
        // would keep that loop running forever.
        return ReturnCode::E_IO;
    }

    if (discardThreshold > 0) {
        // Keep the fill at most the threshold: drop the oldest queued samples,
        // and when the piece alone is longer, its oldest samples too.
        const int fill = av_audio_fifo_size(store.get());
        // With a threshold of 1000, a fill of 900 and a piece of 300, the excess of 200 comes from
        // the store. With a fill of 100 and a piece of 1200 the excess is 300: the store gives its
        // 100 and the piece skips its first 200, leaving 1000.
        const int excess = fill + k - discardThreshold;
        if (excess > 0) {
            const int fromStore = std::min(excess, fill);
            if (fromStore > 0) {
                const int error = av_audio_fifo_drain(store.get(), fromStore);
                if (error < 0) {
                    poco_error(log, Poco::format("error discarding samples: %s", avErrorText(error)));
                    return ReturnCode::E_IO;
                }
                // Metadata positions count from the oldest queued sample, so they move whenever
                // samples leave the store.
                consumePositions(fromStore);
                wakeWriters();
            }
            offset += excess - fromStore;
            k -= excess - fromStore;
        }
    } else if (freeSpace() < k) {
        ReturnCode rc = waitForSpace(lock, k);
        if (!rc.ok) {
            return rc;
        }
        if (discardThreshold > 0) {
            // The nested call takes the mutex itself, so it has to be released first.
            lock.unlock();
            return storePiece(frame, offset, k, metadata); // switched to non-blocking meanwhile
        }
    }

    const int planes = format.isPlanar() ? format.numChannels() : 1;
    // Planar data has one plane per channel, packed data one plane for all. For 16-bit stereo an
    // offset of 1000 samples is 2000 bytes in each plane, or 4000 bytes when packed.
    const int bytesPerSample = format.sampleSize() * (format.isPlanar() ? 1 : format.numChannels());
    void* data[AV_NUM_DATA_POINTERS] = {nullptr};
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p) {
        data[p] = frame->extended_data[p] + static_cast<std::ptrdiff_t>(offset) * bytesPerSample;
    }
    const int written = k > 0 ? av_audio_fifo_write(store.get(), data, k) : 0;
    const int fill = av_audio_fifo_size(store.get());

    // The dispatcher sets this flag when it finds the store empty. Clearing it here means later
    // writes do not signal again until it runs dry once more.
    if (readerWaiting && fill > 0) {
        readerWaiting = false;
        dataCond.notify_one();
    } else if (stopRequested) {
        dataCond.notify_all();
    }
    if (metadata != nullptr && !metadata->empty()) {
        // The position is the fill before this write, that is, the samples still ahead of the
        // frame. At 300, with reads of 160, it falls to 140 and then to -20, so the metadata rides
        // on the second dispatched frame.
        metadataList.push_back(MetadataStorage{*metadata, fill - std::max(written, 0)});
    }
    if (written != k) {
        poco_error(log, Poco::format("writing into buffer. expected=%d written=%d.", k, written));
        return ReturnCode::E_BADVAL;
    }
    return ReturnCode::OK;
}

ReturnCode AudioFifoImpl::waitForSpace(Lock& lock, int k) {
    // Re-checked after every wake: a wake is no promise of room, another
    // writer may have taken it, and the store must never grow past capacity.
    while (freeSpace() < k && discardThreshold == 0) {
        GuardPause pause(*this); // let drains, flushes and other writers in while we wait
        // wakeWriters signals only while this count is above zero, and isFull reports it, so it
        // must cover the whole wait.
        ++blockedWriters;
        spaceCond.wait(lock, [&] {
            return stopRequested || dispatchState != DispatchState::RUNNING || discardThreshold > 0 || freeSpace() >= k;
        });
        --blockedWriters;
        if (!pause.resume(lock) || stopRequested || dispatchState != DispatchState::RUNNING) {
            poco_information(log, "stopped before writing frame. exit.");
            // The piece was not stored. writeFrame tries a segment again, and storePiece then
            // returns the final E_IO.
            return ReturnCode::E_BADSTATE;
        }
    }
    return ReturnCode::OK;
}

int AudioFifoImpl::freeSpace() const {
    return capacity - av_audio_fifo_size(store.get());
}

// For samples that leave without being dispatched. Entries that reach 0 or less are kept; the next
// frame read from the store takes them.
void AudioFifoImpl::consumePositions(int samples) {
    for (auto& entry : metadataList) {
        entry.position -= samples;
    }
}

void AudioFifoImpl::wakeWriters() {
    if (blockedWriters > 0 || stopRequested) {
        // Writers may wait for different amounts of room, so all are woken and each checks whether
        // its own piece fits.
        spaceCond.notify_all();
    }
}

void AudioFifoImpl::wakeReader() {
    if (readerWaiting) {
        readerWaiting = false;
        dataCond.notify_all();
    } else if (stopRequested) {
        dataCond.notify_all();
    }
}

// ---- drain and flush ------------------------------------------------------

void AudioFifoImpl::drain() {
    Lock lock(mutex);
    if (dispatchState != DispatchState::RUNNING) {
        poco_error(log, Poco::format("cannot drain. state=%d", static_cast<int>(dispatchState)));
        return;
    }
    // From here on storePiece refuses new samples, while the dispatcher reads the rest, even in
    // SILENCE_ONLY. Once a read finds nothing it sets HALTED and signals drainCond.
    dispatchState = DispatchState::DRAINING;
    wakeReader();
    spaceCond.notify_all(); // blocked writers can no longer store: let them return
    // A flush or destruction ends the dispatcher: stop waiting then too.
    drainCond.wait(lock, [&] { return dispatchState == DispatchState::HALTED || stopRequested; });
    readerWaiting = true;
}

void AudioFifoImpl::flush() {
    Lock lock(mutex);
    if (dispatchState != DispatchState::HALTED) {
        dispatchState = DispatchState::HALTED;
        // Must come before the reset, which would make the fill 0.
        consumePositions(av_audio_fifo_size(store.get()));
        av_audio_fifo_reset(store.get());
    }
    // Blocked writers return E_BADSTATE, a waiting drain returns, and the
    // dispatcher ends at its next check.
    stopRequested = true;
    dataCond.notify_all();
    spaceCond.notify_all();
    drainCond.notify_all();
}

// ---- control --------------------------------------------------------------

std::int64_t AudioFifoImpl::getCapacity(int unitsPerSecond) const {
    return pcmfifo::capacityIn(capacity, unitsPerSecond, sampleRate);
}

std::int64_t AudioFifoImpl::getDelay(int unitsPerSecond) const {
    // The lock keeps the fill steady against writers and the dispatcher; getCapacity needs none,
    // as the capacity stays as constructed.
    Lock lock(mutex);
    return pcmfifo::delayIn(store.get(), unitsPerSecond, sampleRate);
}

void AudioFifoImpl::setTimebase(int num, int den) {
    // The dispatcher stamps pts under the same mutex, so it cannot combine an old numerator with a
    // new denominator.
    Lock lock(mutex);
    timeBaseNum = num;
    timeBaseDen = den;
}

bool AudioFifoImpl::isFull() const {
    return blockedWriters > 0;
}

void AudioFifoImpl::setSilenceFeedMode(SilenceFeedMode mode) {
    Lock lock(mutex);
    silenceFeedMode = mode;
    // A dispatcher asleep in WAIT_FOR_DATA would otherwise stay there until the next write. Once
    // woken it reads nothing and applies the new mode in its next round.
    if (mode != SilenceFeedMode::WAIT_FOR_DATA && readerWaiting) {
        readerWaiting = false;
        dataCond.notify_all();
    }
}

void AudioFifoImpl::clear() {
    Lock lock(mutex);
    // No position exceeds the fill, so all queued metadata becomes due and outlives its samples;
    // the last entry goes out with the next frame read.
    consumePositions(av_audio_fifo_size(store.get()));
    av_audio_fifo_reset(store.get());
    wakeWriters();
}

void AudioFifoImpl::startDispatcher() {
    Lock lock(mutex);
    // A drained or flushed chain is not restarted: the sink below is stopped.
    if (dispatchState != DispatchState::HALTED || getState() == SinkState::STOPPED) {
        poco_error(log, Poco::format("cannot start dispatcher in state %d", static_cast<int>(dispatchState)));
        return;
    }
    dispatchState = DispatchState::RUNNING;
    // Ends the dispatcher's timed wait at once.
    dataCond.notify_all();
}

ReturnCode AudioFifoImpl::setDispatchFrameSize(int size) {
    Lock lock(mutex);
    if (dispatchState != DispatchState::HALTED) {
        return ReturnCode::E_BADSTATE;
    }
    if (size < 0 || size >= capacity) {
        return ReturnCode::E_BADVAL;
    }
    dispatchFrameSize = size == 0 ? defaultDispatchFrameSize(capacity) : size;
    return ReturnCode::OK;
}

ReturnCode AudioFifoImpl::adjustDelay(int samples) {
    Lock lock(mutex);
    // This mode leaves the store unread while running, so there is no fill to move.
    if (silenceFeedMode == SilenceFeedMode::SILENCE_ONLY) {
        return ReturnCode::E_BADSTATE;
    }
    // Requests add up: +3 followed by -1 leaves two samples to repeat, one in each of the next two
    // frames.
    pendingAdjust += samples;
    return ReturnCode::OK;
}

ReturnCode AudioFifoImpl::setNonBlockingMode(bool enable, int threshold) {
    Lock lock(mutex);
    if (enable) {
        if (threshold < 0) {
            poco_error(log, Poco::format("invalid discard threshold %d", threshold));
            return ReturnCode::E_BADVAL;
        }
        if (threshold > capacity) {
            poco_error(log, Poco::format("value for discard threshold is greater then FIFO capacity (%d/%d)", threshold,
                                         static_cast<int>(capacity)));
            return ReturnCode::E_BADVAL;
        }
        // A discardThreshold of 0 stands for blocking mode, so a request for 0 is stored as the
        // full capacity. Nothing is dropped here; the next write trims the fill.
        discardThreshold = threshold == 0 ? capacity : threshold;
        poco_information(log, Poco::format("set non-blocking mode with discard threshold value of %d",
                                           static_cast<int>(discardThreshold)));
        wakeWriters(); // blocked writers go on discarding
        return ReturnCode::OK;
    }
    if (discardThreshold >= 1) {
        discardThreshold = 0;
        poco_information(log, "non-blocking mode disabled");
    }
    return ReturnCode::OK;
}

} // namespace vela
