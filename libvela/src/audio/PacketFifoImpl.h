#pragma once

#include "ObjectBase.h"
#include "audio/AudioPacket.h"
#include "audio/PacketFifo.h"
#include "audio/PacketSinkImpl.h"
#include "audio/PacketSourceImpl.h"
#include "audio/Rational.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace vela {

/// The packet FIFO's queue and dispatcher (internal; tests reach the
/// implementation's drain through it).
class PacketFifoImpl : public PacketSinkImpl, public PacketSourceImpl {
public:
    enum State : std::int32_t { RUNNING = 0, DRAINING = 1, STOPPED = 2 };

    PacketFifoImpl(const ObjectBase& owner, const Rational& timebase, unsigned int capacityMs);
    ~PacketFifoImpl() override;

    ReturnCode writePacket(AudioPacket& packet) override;
    void drain() override;
    void flush() override;

    long long toUnit(std::int64_t units, int unit) const;
    bool isFull() const {
        return queuedDuration.load() >= capacity || packetCount.load() >= PacketFifo::kMaxPackets ||
               queuedBytes.load() >= PacketFifo::kMaxBytes;
    }

    Poco::Logger& log;
    std::atomic<std::int32_t> state{RUNNING};    // Changed under mutex
    std::atomic<std::int32_t> packetCount{0};    // Changed under mutex
    std::atomic<std::int64_t> queuedDuration{0}; // Changed under mutex
    std::atomic<std::int64_t> queuedBytes{0};    // Changed under mutex
    std::int64_t capacity;
    const unsigned int capacityMs;
    const Rational timeBase;

private:
    void run();
    /// Caller holds mutex.
    void append(const AudioPacket& packet);
    void deliver(AudioPacket& packet);

    bool stopRequest = false;     // Protected by mutex
    std::list<AudioPacket> queue; // Protected by mutex
    std::mutex mutex;
    std::condition_variable changed; // Every wake-up is notify_all
    bool dispatcherWaiting = false;  // Protected by mutex
    bool writerWaiting = false;      // Protected by mutex
    std::thread dispatcher;
};

} // namespace vela
