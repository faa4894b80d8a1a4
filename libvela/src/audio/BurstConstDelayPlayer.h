#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/GenericPlayer.h"

#include <string>

namespace vela {

class BurstConstDelayPlayerImpl;

/// A generic player for sources that start with a burst faster than real
/// time: during the burst it plays silence, keeps only the newest audio up to
/// just below the ready threshold and measures the incoming sample rate; once
/// that rate is within 10 % of the stream's own, it holds the buffer level at
/// the threshold by the chosen compensation mode.
class VELA_API BurstConstDelayPlayer : public GenericPlayer {
public:
    enum class CompensationMode : int {
        NONE = 0,    ///< no compensation after the burst
        STEP = 1,    ///< a one-off correction every second
        AVERAGE = 2, ///< a continuous speed correction adapted every ten seconds
    };

    /// Plays stereo S16I at `sampleRate` on `alsaDevice`.
    BurstConstDelayPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate);
    ~BurstConstDelayPlayer() override;

    /// 0 to 4 (default 2): the size of the corrections; E_BADVAL otherwise.
    ReturnCode setCompensationLevel(unsigned int level);
    /// Leaving AVERAGE switches the chain's continuous correction off.
    void setCompensationMode(CompensationMode mode);

    BurstConstDelayPlayerImpl& impl();
    const BurstConstDelayPlayerImpl& impl() const;
};

} // namespace vela
