#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/PacketSink.h"
#include "audio/PacketSource.h"

#include <memory>

namespace vela {

/// Fans packets out: every written packet goes, on the writer's thread, to
/// each added sink in turn, as a new reference to the same payload. A failing
/// sink does not stop the others; the write returns OK, or the result of the
/// last sink that refused the packet (each refusal is logged). Drain and flush
/// end here: they stop the replicator and leave its sinks open.
class VELA_API PacketReplicator : public ObjectBase, public PacketSource, public PacketSink {
public:
    PacketReplicator();
    ~PacketReplicator() override;

    /// Appends `sink` (added twice, it gets every packet twice). Not while
    /// packets are written. Throws InvalidArgumentsException for an empty pointer.
    void addPacketSink(const std::shared_ptr<PacketSink>& sink);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
