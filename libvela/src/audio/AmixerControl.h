#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <memory>
#include <string>

namespace vela {

/// The playback volume of one simple mixer element of an ALSA card, set in
/// percent of the element's range. No lock: one thread at a time.
class VELA_API AmixerControl {
public:
    /// Opens `card` (as snd_mixer_attach names it) and finds `element`;
    /// throws InvalidArgumentsException "cannot open sound card device" when
    /// either fails, releasing what was opened.
    AmixerControl(const std::string& card, const std::string& element);
    ~AmixerControl();
    AmixerControl(const AmixerControl&) = delete;
    AmixerControl& operator=(const AmixerControl&) = delete;

    /// Every channel of the element to `percent` of its range (above 100 is
    /// capped), truncated to the element's steps. OK, or E_IO when refused.
    ReturnCode setVolume(unsigned int percent);

    struct VELA_LOCAL State;

private:
    std::unique_ptr<State> state;
};

/// The element's raw value for `percent` (at most 100) of the range
/// [minVolume, maxVolume], truncated toward zero.
VELA_LOCAL long mixerRawVolume(unsigned int percent, long minVolume, long maxVolume);

} // namespace vela
