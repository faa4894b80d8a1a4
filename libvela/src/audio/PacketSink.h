#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <string>

namespace vela {

class AudioPacket;
class PacketSinkImpl;

/// Handle by which a component accepts encoded packets; the protocol of
/// FrameSink, except that a STOPPED sink answers E_EOF.
class VELA_API PacketSink {
public:
    virtual ~PacketSink();

    PacketSink(const PacketSink&) = delete;
    PacketSink& operator=(const PacketSink&) = delete;

    /// As FrameSink::drain.
    void drain(bool propagate);
    /// As FrameSink::flush.
    void flush();
    /// Returns E_EOF, packet untouched, when the sink is STOPPED; otherwise the
    /// implementation's result. Exceptions propagate and leave the sink IDLE.
    ReturnCode writePacket(AudioPacket& packet);
    std::string getSinkName() const;

protected:
    explicit PacketSink(PacketSinkImpl* impl = nullptr) noexcept : sinkImpl(impl) {}
    void setPacketSinkImpl(PacketSinkImpl* impl) noexcept { sinkImpl = impl; }

private:
    PacketSinkImpl* sinkImpl;
};

} // namespace vela
