#pragma once

#include "FrameFormat.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/GenericPlayer.h"

#include <memory>
#include <string>

namespace vela {

class FrameSink;
class ConstDelayPlayerImpl;

/// A generic player that holds the delay between reception and output at the
/// ready threshold: once playing, it averages the buffer level each second
/// and steers the chain's sample-rate compensation towards the threshold;
/// while the level is off by the maximum drift or more, the output is muted.
/// Needs no packet FIFO, an output buffer of at least 500 ms and a threshold
/// of at least 20 ms (else `open` gives E_UNSUPPORTED).
class VELA_API ConstDelayPlayer : public GenericPlayer {
public:
    ConstDelayPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate);
    ConstDelayPlayer(const std::string& url, const FrameFormat& format, const std::shared_ptr<FrameSink>& sink);
    ~ConstDelayPlayer() override;

    /// Largest drift still in sync (default 30 ms); E_BADSTATE unless STOPPED.
    ReturnCode setMaxDelta(int ms);

    ConstDelayPlayerImpl& impl();
    const ConstDelayPlayerImpl& impl() const;
};

} // namespace vela
