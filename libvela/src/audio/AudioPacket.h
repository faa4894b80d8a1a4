#pragma once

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
class AudioPacket {
public:
    /// Time base 0/0, packet all zero (no buffer), no metadata.
    AudioPacket();
    AudioPacket(const AudioPacket& other);
    /// Drops this packet's reference, then references the other's data.
    AudioPacket& operator=(const AudioPacket& other);
    ~AudioPacket();

    AVRational timeBase;
    AVPacket packet;
    std::map<std::string, std::string> metadata;
};

} // namespace vela
