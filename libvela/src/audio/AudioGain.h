#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FaderEvent.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

class FrameFormat;
class AudioGainImpl;

/// Volume stage: scales every frame by gain × mask and passes it on.
/// The gain changes at once or through a fader (a linear amplitude ramp over
/// a duration, optionally after a delay) that advances with written frames;
/// the mask is a second factor that leaves the gain and a running fader alone.
/// Control calls may come from any thread while a writer is inside.
class VELA_API AudioGain : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// Throws UnsupportedException when the filter graph cannot be built.
    explicit AudioGain(const FrameFormat& format);
    ~AudioGain() override;

    /// Requests `gain` (amplitude factor), reached over `durationMs` after
    /// `delayMs` (the delay counts only with a duration). Taken up by the next
    /// frame; a later request replaces one not yet taken up.
    /// Returns E_BADVAL, recording nothing, for a negative or non-finite gain.
    ReturnCode setGain(double gain, unsigned durationMs, unsigned delayMs);
    /// setGain with 10^(gainDb/20). E_BADVAL when either value is not finite.
    ReturnCode setGainDB(double gainDb, unsigned durationMs, unsigned delayMs);
    /// Mask factor in [0, 2], applied at once unless muted (0 attenuates by
    /// 71 dB, it does not silence). E_BADVAL outside the range or for NaN.
    ReturnCode setGainMask(double mask);
    /// Muting sends silence at once and holds it, also while a fader runs;
    /// unmuting applies the current gain and mask.
    void mute(bool on);

    /// The gain last applied (0.0 on a new stage, which passes frames unchanged).
    double getGain() const;
    double getGainMask() const;
    /// 0 idle, 1 request pending or fader waiting for its start, 2 fading.
    int getFaderState() const;
    /// Called on the writer's thread, outside the stage's lock (it may call
    /// getGain()); an empty function disables the events.
    void setFaderCallback(FaderCallback callback);

private:
    std::unique_ptr<AudioGainImpl> impl;
};

} // namespace vela
