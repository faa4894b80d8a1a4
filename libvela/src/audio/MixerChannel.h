#pragma once

#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <memory>

namespace vela {

class AudioMixer;
class MixerChannelImpl;

/// One input of an AudioMixer. A write lends the frame to the mixer and
/// returns once all of it was mixed (or the channel was removed), so a
/// started channel with nothing offered holds back every other input.
/// Drain or flush removes the channel; so does destroying the handle.
class VELA_API MixerChannel : public FrameSink {
public:
    /// Registers a new, not yet started channel; keeps the mixer alive.
    explicit MixerChannel(const std::shared_ptr<AudioMixer>& mixer);
    /// Removes the channel's entry and releases the other writers.
    ~MixerChannel() override;

    /// From now on the mixer waits for this channel's data (a first non-empty
    /// write starts it as well).
    void start();

    // writeFrame returns OK, E_BADSTATE on a removed channel, and E_BADVAL,
    // mixing nothing, for a frame whose sample format or channel count is not
    // the mixer's.

private:
    std::unique_ptr<MixerChannelImpl> impl;
};

} // namespace vela
