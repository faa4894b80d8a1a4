#pragma once

#include "FrameFormat.h"
#include "VelaExport.h"
#include "audio/GenericPlayer.h"

#include <memory>
#include <string>

namespace vela {

class FrameSink;
class FullBufferPlayerImpl;

/// A generic player that keeps its chain's buffers nearly full: below a tenth
/// of the ready threshold it plays silence until the level is back above the
/// threshold (a refill), and once a second it steers the sample-rate
/// compensation so that the buffers stay about 99 % full.
class VELA_API FullBufferPlayer : public GenericPlayer {
public:
    FullBufferPlayer(const std::string& url, const FrameFormat& format, const std::shared_ptr<FrameSink>& sink);
    FullBufferPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate);
    ~FullBufferPlayer() override;

    FullBufferPlayerImpl& impl();
    const FullBufferPlayerImpl& impl() const;
};

} // namespace vela
