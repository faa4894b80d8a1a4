// The dispatcher side of AudioFifoImpl: its thread and the read rules.

#include "audio/AudioFifoImpl.h"

#include "lib/ffmpeg/ChannelLayoutCompat.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cstring>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace vela {

void AudioFifoImpl::dispatchLoop() {
    // One frame and one map, reused for every dispatched frame; the frame
    // keeps its buffer from one round to the next unless a sink holds it.
    AudioFrame out;
    for (;;) {
        int size = 0;
        {
            Lock lock(mutex);
            if (dispatchState == DispatchState::HALTED && !stopRequested) {
                dataCond.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return stopRequested || dispatchState != DispatchState::HALTED; });
            }
            if (stopRequested) {
                break;
            }
            if (dispatchState == DispatchState::HALTED) {
                continue;
            }
            size = dispatchFrameSize;
        }

        if (!pcmfifo::prepareFrame(out.frame, format, size)) {
            poco_error(log, Poco::format("cannot allocate a frame of %d samples", size));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }

        int r = 0;
        bool stop = false;
        {
            Lock lock(mutex);
            int adjust = 0;
            if (pendingAdjust > 0) {
                --pendingAdjust;
                adjust = 1;
            } else if (pendingAdjust < 0) {
                ++pendingAdjust;
                adjust = -1;
            }
            r = read(lock, out.frame, out.metadata, adjust, size);
            if (r < 0) {
                poco_error(log, Poco::format("failed to read from fifo. error=%d", r));
            } else if (r > 0) {
                ptsClock.stamp(out.frame, r, sampleRate, timeBaseNum, timeBaseDen);
            } else if (dispatchState == DispatchState::DRAINING) {
                dispatchState = DispatchState::HALTED;
                drainCond.notify_all();
            }
            stop = stopRequested;
        }

        if (r > 0) {
            if (pcmfifo::dispatch(log, *this, out)) {
                backOff(r);
            }
        }
        out.metadata.clear();
        if (stop) {
            break;
        }
    }
}

// After a failed write the next one waits the frame's playing time: a sink
// that fails at once (a dead sound card) must not turn the dispatcher into a
// busy loop. A drain, flush or destruction ends the wait.
void AudioFifoImpl::backOff(int samples) {
    Lock lock(mutex);
    dataCond.wait_for(lock, std::chrono::microseconds(1000000LL * samples / sampleRate),
                      [&] { return stopRequested || dispatchState != DispatchState::RUNNING; });
}

int AudioFifoImpl::read(Lock& lock, AVFrame* frame, Metadata& metadata, int adjust, int samples) {
    if (silenceFeedMode == SilenceFeedMode::SILENCE_ONLY && dispatchState == DispatchState::RUNNING) {
        fillSilence(frame, samples);
        return samples;
    }

    void** data = reinterpret_cast<void**>(frame->extended_data);
    int r = 0;
    int fromStore = 0;
    if (adjust > 0) {
        // One sample less from the store, the last one repeated: the fill grows by one.
        const int m = av_audio_fifo_read(store.get(), data, samples - 1);
        if (m > 0) {
            repeatLastSample(frame, m);
            fromStore = m;
            r = m + 1;
        }
    } else {
        r = av_audio_fifo_read(store.get(), data, samples);
        fromStore = std::max(r, 0);
        if (adjust < 0 && av_audio_fifo_size(store.get()) > 0) {
            av_audio_fifo_drain(store.get(), 1); // the fill shrinks by one
            consumePositions(1);
        }
    }
    wakeWriters();

    if (r < 0) {
        return r;
    }
    if (r == 0 && dispatchState != DispatchState::RUNNING) {
        frame->nb_samples = 0;
        return 0;
    }
    if (r == 0) {
        readerWaiting = true;
        if (silenceFeedMode != SilenceFeedMode::WAIT_FOR_DATA) {
            fillSilence(frame, samples);
            return samples;
        }
        // Every event that ends the wait is set under the mutex, which we hold
        // since the store was found empty: one that came first is seen here.
        if (!stopRequested && dispatchState == DispatchState::RUNNING) {
            dataCond.wait(lock);
        }
        if (stopRequested) {
            return -1;
        }
        // A drain that began during the wait still sends what was written
        // before it; only a halted FIFO reads nothing.
        if (dispatchState == DispatchState::HALTED) {
            frame->nb_samples = 0;
            return 0;
        }
        r = av_audio_fifo_read(store.get(), data, samples);
        fromStore = std::max(r, 0);
        wakeWriters();
        if (r <= 0) {
            frame->nb_samples = 0;
            return r;
        }
    }

    if (r < samples) {
        frame->nb_samples = r; // short frames go out as they are
    }
    attachMetadata(metadata, fromStore);
    return r;
}

void AudioFifoImpl::attachMetadata(Metadata& metadata, int samplesRead) {
    auto entry = metadataList.begin();
    while (entry != metadataList.end()) {
        entry->position -= samplesRead;
        if (entry->position <= 0) {
            metadata = entry->metadata; // of several due entries the last one wins
            entry = metadataList.erase(entry);
        } else {
            ++entry;
        }
    }
}

void AudioFifoImpl::fillSilence(AVFrame* frame, int samples) const {
    av_samples_set_silence(frame->extended_data, 0, samples, format.numChannels(),
                           static_cast<AVSampleFormat>(frame->format));
}

void AudioFifoImpl::repeatLastSample(AVFrame* frame, int samples) const {
    if (format.isPlanar()) {
        const int size = format.sampleSize();
        for (int ch = 0; ch < format.numChannels(); ++ch) {
            std::uint8_t* plane = frame->extended_data[ch];
            std::memcpy(plane + samples * size, plane + (samples - 1) * size, size);
        }
    } else {
        const int size = format.sampleSize() * format.numChannels();
        std::uint8_t* plane = frame->extended_data[0];
        std::memcpy(plane + samples * size, plane + (samples - 1) * size, size);
    }
}

} // namespace vela
