#include "audio/AudioMixer.h"

#include "Exception.h"
#include "audio/AudioMixerImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"
#include "audio/FrameSink.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <cstring>
#include <new>

namespace vela {

namespace {

const FrameFormat& checkedFormat(const FrameFormat& format) {
    if (format.sampleFormat() != SampleFormat::S16I && format.sampleFormat() != SampleFormat::S32I) {
        throw UnsupportedException("Sorry, supported formats: S16 interleaved, S32 interleaved");
    }
    return format;
}

} // namespace

AudioMixerImpl::AudioMixerImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& mixerFormat)
    : FrameSourceImpl(name, logger),
      format(checkedFormat(mixerFormat)),
      numChannels(mixerFormat.numChannels()) {}

AudioMixerImpl::~AudioMixerImpl() = default;

int AudioMixerImpl::addChannel() {
    std::lock_guard<std::mutex> lock(mutex);
    const std::int32_t id = nextChannelId++;
    channels.push_back(ChannelHolder{id, false, nullptr, 0});
    return id;
}

void AudioMixerImpl::startChannel(int id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ChannelHolder* entry = find(id)) {
            entry->started = true;
        }
    }
    wake.notify_all();
}

void AudioMixerImpl::removeChannel(int id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        channels.erase(std::remove_if(channels.begin(), channels.end(),
                                      [id](const ChannelHolder& entry) { return entry.id == id; }),
                       channels.end());
    }
    wake.notify_all();
}

AudioMixerImpl::ChannelHolder* AudioMixerImpl::find(int id) {
    for (ChannelHolder& entry : channels) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

int AudioMixerImpl::mixableSamples() const {
    int least = INT_MAX;
    for (const ChannelHolder& entry : channels) {
        if (!entry.started) {
            continue;
        }
        if (entry.pending == nullptr) {
            return 0;
        }
        least = std::min(least, entry.pending->nb_samples - entry.consumed);
    }
    return least == INT_MAX ? 0 : least;
}

ReturnCode AudioMixerImpl::write(int id, const AVFrame* frame) {
    std::unique_lock<std::mutex> lock(mutex);
    ChannelHolder* entry = find(id);
    if (entry == nullptr) {
        return ReturnCode::E_BADSTATE;
    }
    entry->started = true;
    entry->pending = frame;
    entry->consumed = 0;
    try {
        for (;;) {
            const int n = mixableSamples();
            if (n > 0 && !outputBusy) {
                mix(n);
                writeOutput(lock);
            } else {
                // A mix held back by the output write is owed a wake-up after it.
                mixHeldBack = mixHeldBack || n > 0;
                wake.wait(lock);
            }
            // The list may have changed while this writer waited or mixed.
            entry = find(id);
            if (entry == nullptr) {
                return ReturnCode::OK;
            }
            if (entry->consumed == frame->nb_samples) {
                entry->pending = nullptr;
                entry->consumed = 0;
                return ReturnCode::OK;
            }
        }
    } catch (...) {
        // The frame goes back to its writer: the mixer must not keep pointing at it.
        if ((entry = find(id)) != nullptr) {
            entry->pending = nullptr;
            entry->consumed = 0;
        }
        lock.unlock();
        wake.notify_all();
        throw;
    }
}

void AudioMixerImpl::writeOutput(std::unique_lock<std::mutex>& lock) {
    FrameUnref unref{output.frame};
    const std::shared_ptr<FrameSink> target = sink;
    // The write may block for a device period. Without the mutex, channels are
    // added, started and removed meanwhile, and the writers whose frames were
    // mixed go and offer their next ones; outputBusy keeps the next mix until
    // this one is written. They are woken once the mutex is free, so that they
    // do not wake only to wait for it.
    outputBusy = true;
    lock.unlock();
    wake.notify_all();
    struct Relock {
        AudioMixerImpl& mixer;
        std::unique_lock<std::mutex>& lock;
        ~Relock() {
            lock.lock();
            mixer.outputBusy = false;
            if (mixer.mixHeldBack) {
                mixer.mixHeldBack = false;
                mixer.wake.notify_all();
            }
        }
    } relock{*this, lock};
    if (!target) {
        return;
    }
    // The result stays here: a stopped or failing output drops the mix.
    static_cast<void>(target->writeFrame(output));
}

template <typename Sample> void AudioMixerImpl::accumulate(const ChannelHolder& entry, int n, double scale) {
    const Sample* in = reinterpret_cast<const Sample*>(entry.pending->data[0]) +
                       static_cast<std::size_t>(entry.consumed) * numChannels;
    const std::size_t count = static_cast<std::size_t>(n) * numChannels;
    double* acc = accumulator.data();
    // A sample times a power of two is exact, so the product and sum round
    // once, as a fused multiply-add would; this form needs no libm call.
    for (std::size_t i = 0; i < count; ++i) {
        acc[i] += static_cast<double>(in[i]) * scale;
    }
}

template <typename Sample> void AudioMixerImpl::clip(Sample* out, std::size_t count, double fullScale) const {
    constexpr long long kMax = std::numeric_limits<Sample>::max();
    constexpr long long kMin = std::numeric_limits<Sample>::min();
    const double c = clippingFactor;
    const double* acc = accumulator.data();
    if (c == 0.0) {
        // y is the accumulated sum itself, a whole number of sample steps:
        // saturating it gives what the rounding below would.
        for (std::size_t i = 0; i < count; ++i) {
            const double y = std::clamp(acc[i], -1.0, 1.0);
            out[i] = static_cast<Sample>(std::min(static_cast<long long>(y * fullScale), kMax));
        }
        return;
    }
    const double linear = 1.0 - c;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = acc[i];
        const double y = std::fma(c, std::tanh(v), linear * v);
        long long sample;
        if (y > 1.0) {
            sample = kMax;
        } else if (y < -1.0) {
            sample = kMin;
        } else {
            sample = std::clamp(std::llround(y * fullScale), kMin, kMax);
        }
        out[i] = static_cast<Sample>(sample);
    }
}

void AudioMixerImpl::mix(int n) {
    const bool s16 = format.sampleFormat() == SampleFormat::S16I;
    const std::size_t count = static_cast<std::size_t>(n) * numChannels;
    AVFrame* out = output.frame;
    out->format = format.avSampleFormat();
    out->sample_rate = format.sampleRate();
    compat::setFrameLayout(out, format.avChannelLayout(), numChannels);
    out->nb_samples = n;
    out->pts = nextOutputPts;
    out->pkt_duration = n;
    output.metadata.clear();
    if (av_frame_get_buffer(out, 0) < 0) {
        throw std::bad_alloc();
    }

    ChannelHolder* sole = nullptr;
    int started = 0;
    for (ChannelHolder& entry : channels) {
        if (entry.started) {
            ++started;
            sole = &entry;
        }
    }
    if (started == 1 && clippingFactor == 0.0) {
        // One input without soft clipping mixes to its own samples: copy them
        // (the idle output's silence is such a mix).
        const std::size_t sampleBytes = s16 ? sizeof(std::int16_t) : sizeof(std::int32_t);
        std::memcpy(out->data[0],
                    sole->pending->data[0] + static_cast<std::size_t>(sole->consumed) * numChannels * sampleBytes,
                    count * sampleBytes);
        sole->consumed += n;
    } else {
        accumulator.assign(count, 0.0);
        for (ChannelHolder& entry : channels) {
            if (!entry.started) {
                continue;
            }
            if (s16) {
                accumulate<std::int16_t>(entry, n, 0x1p-15);
            } else {
                accumulate<std::int32_t>(entry, n, 0x1p-31);
            }
            entry.consumed += n;
        }
        if (s16) {
            clip(reinterpret_cast<std::int16_t*>(out->data[0]), count, 32768.0);
        } else {
            clip(reinterpret_cast<std::int32_t*>(out->data[0]), count, 2147483648.0);
        }
    }
    frameCount += n;
    nextOutputPts += n;
}

ReturnCode AudioMixerImpl::setClippingFactor(double factor) {
    if (!(factor >= 0.0 && factor <= 1.0)) {
        return ReturnCode::E_BADVAL;
    }
    std::lock_guard<std::mutex> lock(mutex);
    clippingFactor = factor;
    return ReturnCode::OK;
}

void AudioMixerImpl::drain(bool propagate) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        drainSink(propagate);
        channels.clear();
    }
    wake.notify_all();
}

void AudioMixerImpl::flush() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        flushSink();
        channels.clear();
    }
    wake.notify_all();
}

void AudioMixerImpl::flushAllChannels() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        channels.clear();
    }
    wake.notify_all();
}

AudioMixer::AudioMixer(const FrameFormat& format)
    : ObjectBase("mixer"),
      impl(std::make_unique<AudioMixerImpl>(getObjectName(), &getLogger(), format)) {
    setFrameSourceImpl(impl.get());
}

AudioMixer::~AudioMixer() = default;

ReturnCode AudioMixer::setClippingFactor(double factor) {
    return impl->setClippingFactor(factor);
}

void AudioMixer::drain(bool propagate) {
    impl->drain(propagate);
}

void AudioMixer::flush() {
    impl->flush();
}

void AudioMixer::flushAllChannels() {
    impl->flushAllChannels();
}

} // namespace vela
