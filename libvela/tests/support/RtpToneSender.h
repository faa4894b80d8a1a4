#pragma once

#include <Poco/Process.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vela::test {

/// An even UDP port on 127.0.0.1 whose odd neighbour (RTCP) is free too.
std::uint16_t freeRtpPort();

/// Waits until a receiver has bound UDP `port` (datagrams sent before are
/// lost); false after `timeout`.
bool waitForUdpReceiver(std::uint16_t port, std::chrono::milliseconds timeout);

/// ffmpeg sending a mono µ-law tone of `frequency` Hz at 8 kHz as RTP (payload
/// type 97, or 0, PCMU by definition, for a bare URL), in packets of 20 ms as
/// telephony and intercom sources send them, to host:port (an IPv6 host without
/// brackets), paced at `readRate` times real time; stopped when destroyed.
/// Where this process may grant real-time priority, the constructor returns once
/// the sender has opened its output, and it sends at that priority from then on,
/// as a sender on another machine would not be held off.
class RtpToneSender {
public:
    explicit RtpToneSender(std::uint16_t port, double readRate = 1.0, int frequency = 1000,
                           const std::string& host = "127.0.0.1", int payloadType = 97);
    ~RtpToneSender();
    RtpToneSender(const RtpToneSender&) = delete;
    RtpToneSender& operator=(const RtpToneSender&) = delete;

    void stop();
    /// The URL SdpGenerator::forUrl turns into this stream's SDP.
    static std::string url(std::uint16_t port, const std::string& host = "127.0.0.1");

private:
    Poco::ProcessHandle handle;
    bool stopped = false;
};

} // namespace vela::test
