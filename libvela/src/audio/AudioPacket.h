#pragma once

#include "VelaExport.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <map>
#include <string>

namespace vela {

/// One encoded packet, held by value, with the time base of its stream (the
/// unit of pts, dts and duration) and text metadata. Copies share the packet
/// data by reference counting. A copy of a packet without data has size 0 but
/// may have a non-null data pointer: test `packet.size`.
class VELA_API AudioPacket {
public:
    /// Time base 0/0, packet all zero (no buffer), no metadata.
    AudioPacket();
    AudioPacket(const AudioPacket& other);
    /// Drops this packet's reference, then references the other's data.
    AudioPacket& operator=(const AudioPacket& other);
    /// Takes the other's packet reference, time base and metadata; `other` is
    /// left as a default packet (no data, time base 0/0, no metadata).
    AudioPacket(AudioPacket&& other) noexcept;
    /// Drops this packet's reference, then takes the other's as the move
    /// constructor does.
    AudioPacket& operator=(AudioPacket&& other) noexcept;
    ~AudioPacket();

    AVRational timeBase;
    AVPacket packet;
    std::map<std::string, std::string> metadata;
};

} // namespace vela
