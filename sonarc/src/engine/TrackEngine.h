#pragma once

#include "ReturnCode.h"

#include <memory>

class AudioSource;

/// The track operations the SourceManager needs of the mixing engine.
class TrackEngine {
public:
    virtual ~TrackEngine() = default;

    /// Builds the source's track, sets `gain` at once and plays the source into
    /// it; its audio flows at once when `startDelayMs` < 1, else after that
    /// delay. Returns the track id.
    virtual int startTrack(const std::shared_ptr<AudioSource>& source, int startDelayMs, double gain) = 0;
    /// Queues a fade of the track's gain; E_NOTFOUND when the track is not present.
    virtual vela::ReturnCode setTrackGain(int trackId, double gain, int fadeMs, int delayMs) = 0;
    /// Queues a stop `delayMs` from now (flush, then close of the source); a
    /// stop asked for sooner also brings forward one still waiting.
    /// E_NOTFOUND when the track is not present.
    virtual vela::ReturnCode stopTrack(int trackId, int delayMs) = 0;
};
