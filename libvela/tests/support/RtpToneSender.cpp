#include "RtpToneSender.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "PeerProcess.h"

#include <Poco/Exception.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <pthread.h>
#include <sched.h>

#include <filesystem>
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

/// Whether process `pid` holds a socket: the sender has opened its output,
/// its start-up (libraries, the filter graph) is over.
bool holdsSocket(pid_t pid) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0) {
            return true;
        }
    }
    return false;
}

/// The sender stands for a device elsewhere on the network: where allowed it
/// sends at real-time priority, so that a machine busy with other tests does
/// not hold its packets back (seen: a sender held off for 170 ms, which the
/// player's level showed as a fall of the player's own). Its start-up stays at
/// normal priority: at real-time priority it held another sender's packets
/// back for the 250 ms that end a stream.
void raiseOnceSending(pid_t pid) {
    if (!realTimeAllowed() || !eventually([pid] { return holdsSocket(pid); }, std::chrono::seconds(30))) {
        return;
    }
    sched_param param{};
    param.sched_priority = 1;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        static_cast<void>(sched_setscheduler(std::stoi(task.path().filename().string()), SCHED_FIFO, &param));
    }
}

} // namespace

RtpToneSender::RtpToneSender(std::uint16_t port, double readRate, int frequency, const std::string& host,
                             int payloadType)
    : handle(Poco::Process::launch(
          "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-readrate", std::to_string(readRate), "-f", "lavfi", "-i",
                              "sine=frequency=" + std::to_string(frequency) + ":sample_rate=8000:samples_per_frame=160",
                              "-ac", "1", "-c:a", "pcm_mulaw", "-payload_type", std::to_string(payloadType), "-f",
                              "rtp", "rtp://" + authority(host, port)})) {
    raiseOnceSending(handle.id());
}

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
