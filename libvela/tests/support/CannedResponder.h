#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco::Net {
class ServerSocket;
}

namespace vela::test {

/// An in-process TCP server on 127.0.0.1 for answers no real server gives:
/// for every connection it reads the request head, writes `answer` as it is
/// and closes the connection. Ready when constructed; joined when destroyed.
class CannedResponder {
public:
    explicit CannedResponder(std::string answer);
    ~CannedResponder();
    CannedResponder(const CannedResponder&) = delete;
    CannedResponder& operator=(const CannedResponder&) = delete;

    std::uint16_t port() const { return listenPort; }
    /// The request heads received so far.
    std::vector<std::string> requests() const;

private:
    void run();

    const std::string answer;
    std::unique_ptr<Poco::Net::ServerSocket> server;
    std::uint16_t listenPort;
    std::atomic<bool> stopRequested{false};
    mutable std::mutex mutex;
    std::vector<std::string> received; // Protected by mutex.
    std::thread thread;
};

} // namespace vela::test
