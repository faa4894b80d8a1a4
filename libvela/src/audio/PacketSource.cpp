/*
 * Stores the downstream sink in the implementation object, where the code that delivers packets
 * picks it up.
 */
#include "audio/PacketSource.h"

#include "audio/PacketSink.h"
#include "audio/PacketSourceImpl.h"

namespace vela {

PacketSource::~PacketSource() = default;

void PacketSource::setPacketSink(const std::shared_ptr<PacketSink>& sink) {
    if (sink) {
        sourceImpl->sink = sink;
    }
}

std::string PacketSource::getSourceName() const {
    return sourceImpl->name;
}

} // namespace vela
