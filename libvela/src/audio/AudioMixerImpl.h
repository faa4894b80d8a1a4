#pragma once

#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSourceImpl.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct AVFrame;

namespace vela {

/// The mixer's rendezvous and mix; shared by AudioMixer and its channels.
class AudioMixerImpl : public FrameSourceImpl {
public:
    AudioMixerImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& format);
    ~AudioMixerImpl() override;

    const FrameFormat& getFormat() const noexcept { return format; }

    /// Registers a channel and returns its id.
    int addChannel();
    void startChannel(int id);
    /// Removes the entry (nothing when gone) and wakes the writers.
    void removeChannel(int id);
    /// Lends `frame` (non-empty, of the mixer's format) and waits until it is
    /// mixed or the entry is removed. E_BADSTATE when the entry is gone.
    ReturnCode write(int id, const AVFrame* frame);

    ReturnCode setClippingFactor(double factor);
    void drain(bool propagate);
    void flush();
    void flushAllChannels();

private:
    struct ChannelHolder {
        std::int32_t id;
        bool started;
        const AVFrame* pending; // borrowed from the writer inside write()
        std::int32_t consumed;  // samples of `pending` already mixed
    };

    /// Caller holds mutex.
    ChannelHolder* find(int id);
    /// Caller holds mutex. The samples every started entry can give, or 0.
    int mixableSamples() const;
    /// Caller holds mutex: mixes n samples into the output frame.
    void mix(int n);
    /// Caller holds `lock` on mutex: wakes the writers, writes the mixed frame to
    /// the sink without the mutex (outputBusy meanwhile) and frees it; holds the
    /// lock again on return.
    void writeOutput(std::unique_lock<std::mutex>& lock);
    template <typename Sample> void accumulate(const ChannelHolder& entry, int n, double scale);
    template <typename Sample> void clip(Sample* out, std::size_t count, double fullScale) const;

    const FrameFormat format;
    const int numChannels;

    std::mutex mutex;
    std::condition_variable wake;
    std::int64_t nextOutputPts = 0;      // Protected by mutex
    std::int32_t nextChannelId = 0;      // Protected by mutex
    double clippingFactor = 0.0;         // Protected by mutex
    std::vector<ChannelHolder> channels; // Protected by mutex
    std::vector<double> accumulator;     // Protected by mutex; capacity kept
    AudioFrame output;                   // Written by a mix, read by its writeOutput
    bool outputBusy = false;             // Protected by mutex: a mix is being written
    bool mixHeldBack = false;            // Protected by mutex: a writer waits for outputBusy
};

} // namespace vela
