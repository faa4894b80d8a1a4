/*
 * Forwards the public queries to one implementation object that serves as both the sink and the
 * source side. Its counters are atomic, so delay, emptiness and fullness are read here without
 * taking its lock.
 */
#include "audio/PacketFifo.h"

#include "audio/PacketFifoImpl.h"

namespace vela {

PacketFifo::PacketFifo(const Rational& timebase, unsigned int capacityMs)
    : ObjectBase("pktfifo"),
      impl(std::make_unique<PacketFifoImpl>(*this, timebase, capacityMs)) {
    setPacketSinkImpl(impl.get());
    setPacketSourceImpl(impl.get());
}

PacketFifo::~PacketFifo() = default;

long long PacketFifo::getDelay(int unit) const {
    return impl->toUnit(impl->queuedDuration.load(), unit);
}

long long PacketFifo::getSize(int unit) const {
    return impl->toUnit(impl->capacity, unit);
}

bool PacketFifo::isEmpty() const {
    return impl->packetCount.load() == 0;
}

bool PacketFifo::isFull() const {
    return impl->isFull();
}

} // namespace vela
