/*
 * Passes drain and flush from a source to its attached sink. The propagate flag goes on unchanged,
 * so the next stage receives the caller's choice.
 */
#include "audio/PacketSourceImpl.h"

#include "audio/PacketSink.h"

namespace vela {

PacketSourceImpl::PacketSourceImpl(const std::string& sourceName, Poco::Logger* sourceLogger)
    : AbstractSource(sourceName), logger(sourceLogger) {}

PacketSourceImpl::~PacketSourceImpl() = default;

void PacketSourceImpl::drainSink(bool propagate) {
    if (sink) {
        sink->drain(propagate);
    }
}

void PacketSourceImpl::flushSink() {
    if (sink) {
        sink->flush();
    }
}

} // namespace vela
