#include "RtpToneSender.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "PeerProcess.h"

#include <Poco/Exception.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vela::test {

std::uint16_t freeRtpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto port = static_cast<std::uint16_t>(portBelowEphemeralRange() & ~1);
        try {
            Poco::Net::DatagramSocket rtp(Poco::Net::SocketAddress("127.0.0.1", port), false);
            Poco::Net::DatagramSocket rtcp(Poco::Net::SocketAddress("127.0.0.1", port + 1), false);
            return port;
        } catch (const Poco::Exception&) {
        }
    }
    throw std::runtime_error("no free RTP port pair");
}

bool waitForUdpReceiver(std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string query = "ss -Huan 'sport = :" + std::to_string(port) + "'";
    return eventually([&] { return !runCommand(query).empty(); }, timeout, std::chrono::milliseconds(50));
}

namespace {

std::string authority(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

/// Whether this process may give a process real-time priority (root, or a
/// real-time limit): tried once, on a thread that ends at once.
bool realTimeAllowed() {
    static const bool allowed = [] {
        bool ok = false;
        std::thread([&ok] {
            sched_param param{};
            param.sched_priority = 1;
            ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        }).join();
        return ok;
    }();
    return allowed;
}

/// The sender stands for a device elsewhere on the network: where allowed it
/// runs at real-time priority, so that a machine busy with other tests does
/// not hold its packets back (seen: a sender held off for 170 ms, which the
/// player's level showed as a fall of the player's own).
Poco::ProcessHandle launchSender(const std::vector<std::string>& ffmpegArgs) {
    if (!realTimeAllowed()) {
        return Poco::Process::launch("/usr/bin/ffmpeg", ffmpegArgs);
    }
    std::vector<std::string> args{"-f", "1", "/usr/bin/ffmpeg"};
    args.insert(args.end(), ffmpegArgs.begin(), ffmpegArgs.end());
    return Poco::Process::launch("/usr/bin/chrt", args);
}

} // namespace

RtpToneSender::RtpToneSender(std::uint16_t port, double readRate, int frequency, const std::string& host,
                             int payloadType)
    : handle(launchSender({"-nostdin", "-v", "error", "-readrate", std::to_string(readRate), "-f", "lavfi", "-i",
                           "sine=frequency=" + std::to_string(frequency) + ":sample_rate=8000:samples_per_frame=160",
                           "-ac", "1", "-c:a", "pcm_mulaw", "-payload_type", std::to_string(payloadType), "-f", "rtp",
                           "rtp://" + authority(host, port)})) {}

RtpToneSender::~RtpToneSender() {
    stop();
}

void RtpToneSender::stop() {
    if (!stopped) {
        Poco::Process::kill(handle);
        handle.wait();
        stopped = true;
    }
}

std::string RtpToneSender::url(std::uint16_t port, const std::string& host) {
    return "rtp://" + authority(host, port) + "?format=mulaw&rate=8000&channels=1";
}

} // namespace vela::test
