/*
 * Gives an AVPacket held by value ordinary C++ copy and move behaviour: copies take another
 * reference to the data, moves carry the struct over and zero the source.
 */
#include "audio/AudioPacket.h"

#include <cstring>
#include <utility>

namespace vela {

AudioPacket::AudioPacket() : timeBase{0, 0} {
    std::memset(&packet, 0, sizeof packet);
}

AudioPacket::AudioPacket(const AudioPacket& other) : timeBase(other.timeBase), metadata(other.metadata) {
    std::memset(&packet, 0, sizeof packet);
    // On failure the packet is left without data, as a default one.
    av_packet_ref(&packet, &other.packet);
}

// The new reference is taken in a temporary before the move assignment drops the old one.
AudioPacket& AudioPacket::operator=(const AudioPacket& other) {
    if (this != &other) {
        *this = AudioPacket(other);
    }
    return *this;
}

AudioPacket::AudioPacket(AudioPacket&& other) noexcept
    : timeBase(std::exchange(other.timeBase, AVRational{0, 0})),
      packet(other.packet),
      metadata(std::move(other.metadata)) {
    // Both structs now name the same buffer; without zeroing, the source's destructor would
    // unreference it a second time.
    std::memset(&other.packet, 0, sizeof other.packet);
    other.metadata.clear();
}

AudioPacket& AudioPacket::operator=(AudioPacket&& other) noexcept {
    if (this != &other) {
        av_packet_unref(&packet);
        packet = other.packet;
        std::memset(&other.packet, 0, sizeof other.packet);
        timeBase = std::exchange(other.timeBase, AVRational{0, 0});
        metadata = std::move(other.metadata);
        other.metadata.clear();
    }
    return *this;
}

AudioPacket::~AudioPacket() {
    av_packet_unref(&packet);
}

} // namespace vela
