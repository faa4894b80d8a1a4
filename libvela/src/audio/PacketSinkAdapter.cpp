/*
 * Turns a plain function into a packet sink by wrapping it in an implementation whose writePacket
 * calls it. Packets are not stored, which is why drain and flush have nothing to do.
 */
#include "audio/PacketSinkAdapter.h"

#include "audio/AudioPacket.h"
#include "audio/PacketSinkImpl.h"

namespace vela {

class PacketSinkAdapter::Impl : public PacketSinkImpl {
public:
    Impl(const std::string& name, Poco::Logger& logger, Handler handler)
        : PacketSinkImpl(name, &logger),
          handler(std::move(handler)) {}

    ReturnCode writePacket(AudioPacket& packet) override { return handler(packet); }
    void drain() override {}
    void flush() override {}

private:
    Handler handler;
};

PacketSinkAdapter::PacketSinkAdapter(Handler handler)
    : ObjectBase("pkt-adapter"),
      impl(std::make_unique<Impl>(getObjectName(), getLogger(), std::move(handler))) {
    // The handle base is constructed before impl exists, so it is connected here.
    setPacketSinkImpl(impl.get());
}

PacketSinkAdapter::~PacketSinkAdapter() = default;

} // namespace vela
