#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/PacketSink.h"
#include "audio/PacketSource.h"
#include "audio/Rational.h"

#include <memory>

namespace vela {

class PacketFifoImpl;

/// Bounded queue of encoded packets, measured in stream time, with its own
/// dispatcher thread that hands the packets on, in order and unpaced, to the
/// attached packet sink. Writers wait while the FIFO is full: when the queued
/// duration reaches the capacity (a soft bound: the packet that crosses it is
/// taken), or it holds kMaxPackets packets or kMaxBytes bytes (for streams
/// whose packets carry no duration).
///
/// writePacket (PacketSink handle) returns OK; E_BADVAL for a packet of
/// another time base (nothing queued); E_BADSTATE once drained or flushed,
/// also for a writer that was waiting for room. Exceptions of the attached
/// sink are logged and the packet dropped. Owners flush before destroying a
/// FIFO whose sink may block: the destructor joins the dispatcher.
class VELA_API PacketFifo : public ObjectBase, public PacketSink, public PacketSource {
public:
    /// The hard bounds: far above a minute of any stream played here.
    static constexpr int kMaxPackets = 65536;
    static constexpr long long kMaxBytes = 32LL * 1024 * 1024;

    /// Packets must come in `timebase`; the capacity is `capacityMs` of
    /// stream time, at least one time-base unit. Starts the dispatcher.
    PacketFifo(const Rational& timebase, unsigned int capacityMs);
    ~PacketFifo() override;

    /// Queued duration in 1/unit seconds: unit 1000000 (rounded) or 1000
    /// (microseconds truncated); -1 for any other unit. Any thread.
    long long getDelay(int unit) const;
    /// The capacity, converted like getDelay.
    long long getSize(int unit) const;
    bool isEmpty() const;
    /// True when any of the three bounds is reached.
    bool isFull() const;

private:
    std::unique_ptr<PacketFifoImpl> impl;
};

} // namespace vela
