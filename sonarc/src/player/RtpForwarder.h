#pragma once

#include "FrameFormat.h"

#include <memory>
#include <optional>

namespace Poco {
class Logger;
}
namespace vela {
class FrameReplicator;
class FrameSink;
class StreamerEndpoint;
} // namespace vela
class Device;

/// The played sound sent on as an RTP stream beside the sound card: the
/// replicator writes each frame to the card, then to the encoding endpoint.
/// Both empty when there is no forwarder.
struct RtpForwarder {
    std::shared_ptr<vela::StreamerEndpoint> endpoint;
    std::shared_ptr<vela::FrameReplicator> replicator;
};

/// Builds the forwarder that the device's "sonarc.rtp_out" options ask for,
/// in front of `alsaSink`, for frames of `format`. A forwarder that cannot be
/// built is logged (WARNING) and left out; nullopt for an audio format name
/// outside the table (logged as ERROR), which must end start-up.
std::optional<RtpForwarder> loadRtpForwarder(Device& device, const std::shared_ptr<vela::FrameSink>& alsaSink,
                                             const vela::FrameFormat& format, Poco::Logger& log);
