#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vela::test {

/// Throws datagrams of 200 random bytes at 127.0.0.1:`port`, one every 5 ms,
/// until destroyed.
class GarbageDatagramSender {
public:
    explicit GarbageDatagramSender(std::uint16_t port);
    ~GarbageDatagramSender();
    GarbageDatagramSender(const GarbageDatagramSender&) = delete;
    GarbageDatagramSender& operator=(const GarbageDatagramSender&) = delete;

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace vela::test
