#include "audio/PacketReplicator.h"

#include "Exception.h"
#include "audio/AudioPacket.h"
#include "audio/PacketSinkImpl.h"
#include "audio/PacketSourceImpl.h"

#include <Poco/Logger.h>

#include <vector>

namespace vela {

/// The sink side carries no link to the source side: drain and flush are not
/// passed on to the listed sinks.
class PacketReplicator::Impl : public PacketSourceImpl, public PacketSinkImpl {
public:
    explicit Impl(const ObjectBase& owner)
        : PacketSourceImpl(owner.getObjectName(), &owner.getLogger()),
          PacketSinkImpl(owner.getObjectName(), &owner.getLogger()) {}

    void drainSink(bool propagate) override {
        for (const auto& sink : sinks) {
            sink->drain(propagate);
        }
    }

    void flushSink() override {
        for (const auto& sink : sinks) {
            sink->flush();
        }
    }

    ReturnCode writePacket(AudioPacket& packet) override {
        ReturnCode result = ReturnCode::OK;
        for (const auto& sink : sinks) {
            // Each sink gets its own reference: a sink may rewrite the timing fields.
            AudioPacket copy(packet);
            const ReturnCode written = sink->writePacket(copy);
            if (!written.ok) {
                result = written;
                poco_error(*PacketSinkImpl::logger, "error replicating the packet");
            }
        }
        return result;
    }

    void drain() override {}
    void flush() override {}

    std::vector<std::shared_ptr<PacketSink>> sinks;
};

PacketReplicator::PacketReplicator() : ObjectBase("PacketReplicator"), impl(std::make_unique<Impl>(*this)) {
    setPacketSourceImpl(impl.get());
    setPacketSinkImpl(impl.get());
}

PacketReplicator::~PacketReplicator() = default;

void PacketReplicator::addPacketSink(const std::shared_ptr<PacketSink>& sink) {
    if (!sink) {
        throw InvalidArgumentsException("no sink to add");
    }
    impl->sinks.push_back(sink);
}

} // namespace vela
