#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/PacketSink.h"
#include "audio/PacketSource.h"
#include "audio/Rational.h"

#include <cstdint>
#include <memory>

namespace vela {

/// Delay line for packets by media time: holds packets until their durations
/// add up to the delay, then releases the oldest one for each packet written
/// (exactly one per write). Durations count as they are, in the configured
/// time base, whatever a packet's own time base. Packets without a duration
/// stay until the drain.
///
/// writePacket (through the PacketSink handle) returns OK while holding, else
/// the result of writing the released packet below: E_BADSTATE when no sink
/// is attached (the packet is dropped), E_EOF when that sink was stopped.
/// A drain sends every held packet below, results ignored; a flush drops them.
class VELA_API PacketDelay : public ObjectBase, public PacketSink, public PacketSource {
public:
    /// Time base 1/90000.
    explicit PacketDelay(std::uint32_t delayMs);
    /// Discards the held packets.
    ~PacketDelay() override;

    /// The unit of the packets' durations; before packets flow.
    void setTimebase(const Rational& timeBase);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
