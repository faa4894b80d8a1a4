#pragma once

#include "ReturnCode.h"
#include "audio/AbstractSink.h"

namespace vela {

class AudioPacket;

/// Implementation side of a PacketSink. writePacket runs inside the guard.
class PacketSinkImpl : public AbstractSink {
public:
    using AbstractSink::AbstractSink;

    virtual ReturnCode writePacket(AudioPacket& packet) = 0;
};

} // namespace vela
