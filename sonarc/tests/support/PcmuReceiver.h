#pragma once

#include "PeerProcess.h"
#include "TestDirectory.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonarc::test {

/// ffmpeg receiving a mono 8 kHz PCMU stream (payload type 0) on a free
/// 127.0.0.1 port, through the SDP vela::SdpGenerator makes for it, and
/// decoding `seconds` of it from the first packet on.
class PcmuReceiver {
public:
    explicit PcmuReceiver(int seconds);

    /// "rtp://127.0.0.1:<port>".
    const std::string& url() const { return address; }
    /// Whether ffmpeg listens on the port yet.
    bool bound() const;
    /// The decoded samples once ffmpeg has ended within `timeout`; empty when it failed.
    std::vector<std::int16_t> samples(std::chrono::milliseconds timeout);
    std::string describe() const;

private:
    vela::test::TestDirectory folder;
    std::uint16_t port;
    std::string address;
    std::unique_ptr<vela::test::PeerProcess> ffmpeg;
};

} // namespace sonarc::test
