/*
 * Checks the ownership rules of the audio packet type, which wraps an AVPacket with a time base
 * and metadata. A helper builds a filled packet, and the tests copy, move and assign it, reading
 * the reference count of the FFmpeg buffer after each step. Copies share the data and add a
 * reference, while moves pass the reference on and leave an empty packet behind. The counts matter
 * as much as the bytes: one too many is a leak, one too few a buffer freed while still in use.
 */
#include "audio/AudioPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>

namespace {

using vela::AudioPacket;

// strlen leaves out the terminating zero, so "encoded bytes" gives a size of 13. The new buffer
// starts with a single reference, the base for all counts below.
std::unique_ptr<AudioPacket> makePacket(const char* bytes) {
    auto packet = std::make_unique<AudioPacket>();
    const int size = static_cast<int>(std::strlen(bytes));
    EXPECT_GE(av_new_packet(&packet->packet, size), 0);
    std::memcpy(packet->packet.data, bytes, size);
    packet->packet.pts = 4410;
    packet->packet.duration = 1152;
    packet->timeBase = AVRational{1, 44100};
    packet->metadata["icy-name"] = "station";
    return packet;
}

TEST(AudioPacketTest, DefaultAndItsCopyHaveNoData) {
    const AudioPacket empty;
    EXPECT_EQ(empty.packet.size, 0);
    EXPECT_EQ(empty.packet.buf, nullptr);
    EXPECT_EQ(empty.timeBase.num, 0);
    EXPECT_EQ(empty.timeBase.den, 0);

    // The data pointer of the copy may be set (an empty padded buffer): only
    // the size says there is no data.
    const AudioPacket copy(empty);
    EXPECT_EQ(copy.packet.size, 0);
    EXPECT_EQ(copy.timeBase.den, 0);
}

TEST(AudioPacketTest, CopySharesDataAndOutlivesTheOriginal) {
    auto original = makePacket("encoded bytes");
    const AudioPacket copy(*original);
    EXPECT_EQ(copy.packet.data, original->packet.data);
    // One reference each for the original and the copy, with no bytes duplicated.
    EXPECT_EQ(av_buffer_get_ref_count(copy.packet.buf), 2);

    original.reset();
    EXPECT_EQ(av_buffer_get_ref_count(copy.packet.buf), 1);
    ASSERT_EQ(copy.packet.size, 13);
    EXPECT_EQ(std::memcmp(copy.packet.data, "encoded bytes", 13), 0);
    EXPECT_EQ(copy.packet.pts, 4410);
    EXPECT_EQ(copy.packet.duration, 1152);
    EXPECT_EQ(copy.timeBase.num, 1);
    EXPECT_EQ(copy.timeBase.den, 44100);
    EXPECT_EQ(copy.metadata.at("icy-name"), "station");
}

// Assignment releases the target's reference (a leak under ASan otherwise).
TEST(AudioPacketTest, CopyAssignment) {
    auto target = makePacket("old");
    auto source = makePacket("new data");
    source->metadata = {{"k", "v"}};
    *target = *source;
    EXPECT_EQ(target->packet.data, source->packet.data);
    EXPECT_EQ(av_buffer_get_ref_count(source->packet.buf), 2);
    EXPECT_EQ(target->metadata, source->metadata);

    source.reset();
    ASSERT_EQ(target->packet.size, 8);
    EXPECT_EQ(std::memcmp(target->packet.data, "new data", 8), 0);

    // Self-assignment: releasing the old reference before taking the new one would free the only
    // buffer.
    const AudioPacket& self = *target;
    *target = self;
    EXPECT_EQ(av_buffer_get_ref_count(target->packet.buf), 1);
}

// A move takes the reference without adding one; the source is left as a
// default packet, and destroying it or assigning to it is safe.
TEST(AudioPacketTest, MoveLeavesTheSourceAsADefaultPacket) {
    auto source = makePacket("encoded bytes");
    AudioPacket moved(std::move(*source));
    EXPECT_EQ(av_buffer_get_ref_count(moved.packet.buf), 1);
    EXPECT_EQ(moved.packet.pts, 4410);
    EXPECT_EQ(moved.timeBase.den, 44100);
    EXPECT_EQ(moved.metadata.at("icy-name"), "station");
    EXPECT_EQ(source->packet.buf, nullptr);
    EXPECT_EQ(source->packet.size, 0);
    EXPECT_EQ(source->timeBase.num, 0);
    EXPECT_EQ(source->timeBase.den, 0);
    EXPECT_TRUE(source->metadata.empty());

    // The target's own buffer ("old") has to be released here, and the count stays 1 because the
    // reference only changes hands.
    auto target = makePacket("old");
    *target = std::move(moved);
    EXPECT_EQ(av_buffer_get_ref_count(target->packet.buf), 1);
    ASSERT_EQ(target->packet.size, 13);
    EXPECT_EQ(std::memcmp(target->packet.data, "encoded bytes", 13), 0);
    EXPECT_EQ(moved.packet.buf, nullptr);

    *source = *target;
    // The emptied packet accepts new content; target and source now share the buffer.
    EXPECT_EQ(av_buffer_get_ref_count(target->packet.buf), 2);
    moved = std::move(*source);
    source.reset();
    // Still 2, for target and moved. The source had given its reference away, so destroying it
    // releases nothing.
    EXPECT_EQ(av_buffer_get_ref_count(target->packet.buf), 2);

    // A self-move must keep the data; emptying the source last would wipe the packet.
    AudioPacket& self = moved;
    moved = std::move(self);
    EXPECT_EQ(moved.packet.size, 13);
}

} // namespace
