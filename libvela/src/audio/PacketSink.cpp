/*
 * Forwards each call to the attached implementation under its guard; a write that the guard does
 * not admit never reaches the implementation.
 */
#include "audio/PacketSink.h"

#include "audio/AudioPacket.h"
#include "audio/PacketSinkImpl.h"

namespace vela {

PacketSink::~PacketSink() = default;

void PacketSink::drain(bool propagate) {
    sinkImpl->drainGuarded(propagate);
}

void PacketSink::flush() {
    sinkImpl->flushGuarded();
}

ReturnCode PacketSink::writePacket(AudioPacket& packet) {
    if (!sinkImpl->enterGuard()) {
        return ReturnCode::E_EOF;
    }
    // Puts the sink back to IDLE if the implementation throws; disarmed so that the normal exit
    // below does it instead.
    GuardRelease release(*sinkImpl, SinkState::IDLE);
    ReturnCode result = sinkImpl->writePacket(packet);
    release.disarm();
    sinkImpl->leaveGuard(SinkState::IDLE, true);
    return result;
}

std::string PacketSink::getSinkName() const {
    return sinkImpl->name;
}

} // namespace vela
