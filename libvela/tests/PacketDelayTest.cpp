/*
 * Checks that a PacketDelay keeps packets back until the durations it holds add up to the
 * configured delay, and then passes on the oldest one. Packets come from packetOf, whose pts
 * serves as an identity, because the recording stage below logs a write as its name plus the pts,
 * such as "out.write 0". The tests compare that log with the expected entries, so order, losses
 * and passed-on drains or flushes show up in one list. A table of cases covers the threshold, and
 * separate tests cover draining, flushing, an absent or stopped sink and differing time bases.
 */
#include "LogCapture.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "audio/AudioPacket.h"
#include "audio/PacketDelay.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;
using test::RecordingPacketStage;

// Stamps a time base of 1/48000 on the packet whatever the line under test uses, since durations
// are counted as ticks of the line's own time base. The allocation is checked with EXPECT_EQ
// because the ASSERT macros cannot be used in a function that returns a value.
AudioPacket packetOf(std::int64_t pts, std::int64_t duration) {
    AudioPacket packet;
    packet.timeBase = AVRational{1, 48000};
    EXPECT_EQ(av_new_packet(&packet.packet, 8), 0);
    packet.packet.pts = pts;
    packet.packet.duration = duration;
    return packet;
}

std::vector<std::string> writesOf(const RecordingPacketStage& stage) {
    return stage.callLog()->entries();
}

struct DelayCase {
    const char* name;
    std::uint32_t delayMs;
    Rational timeBase;
    std::int64_t duration;
    int packets;
    std::vector<std::string> released; // after the writes, before any drain
};

class DelayLineTest : public ::testing::TestWithParam<DelayCase> {};

// Four packets of 1200 ticks reach 4800 exactly, so pts 0 leaves, while four of 1199 stop at 4796
// and nothing does. With 3000 ticks against 9000, the third write releases pts 0 and leaves 6000,
// and the fourth brings it back to 9000 and releases pts 1.
TEST_P(DelayLineTest, ReleasesOnePacketPerWriteOnceFull) {
    const DelayCase& c = GetParam();
    PacketDelay delay(c.delayMs);
    delay.setTimebase(c.timeBase);
    auto out = std::make_shared<RecordingPacketStage>("out");
    delay.setPacketSink(out);
    for (int i = 0; i < c.packets; ++i) {
        AudioPacket packet = packetOf(i, c.duration);
        EXPECT_EQ(delay.writePacket(packet), ReturnCode::OK);
    }
    EXPECT_EQ(writesOf(*out), c.released);
}

// 100 ms is 4800 ticks of 1/48000, 4410 of 1/44100 and 9000 of the default 1/90000.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelayLineTest,
    ::testing::Values(
        DelayCase{"zero_passes_through", 0, Rational(1, 48000), 1024, 3, {"out.write 0", "out.write 1", "out.write 2"}},
        DelayCase{"100ms_at_48k_holds_4800", 100, Rational(1, 48000), 1200, 4, {"out.write 0"}},
        DelayCase{"100ms_at_48k_below", 100, Rational(1, 48000), 1199, 4, {}},
        DelayCase{"100ms_at_44k_is_4410", 100, Rational(1, 44100), 882, 5, {"out.write 0"}},
        DelayCase{"100ms_at_44k_below", 100, Rational(1, 44100), 881, 5, {}},
        DelayCase{"100ms_default_is_9000", 100, Rational(1, 90000), 3000, 4, {"out.write 0", "out.write 1"}},
        DelayCase{"zero_durations_wait", 100, Rational(1, 48000), 0, 50, {}}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

TEST(PacketDelayTest, PacketsOfHalfTheDelayReleaseTheOneWrittenBefore) {
    PacketDelay line(32);
    line.setTimebase(Rational(1, 64000)); // 2048 ticks
    auto out = std::make_shared<RecordingPacketStage>("out");
    line.setPacketSink(out);
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        AudioPacket packet = packetOf(i, 1024);
        EXPECT_EQ(line.writePacket(packet), ReturnCode::OK);
        // The first write holds 1024 of 2048 ticks and releases nothing. From the second on, each
        // write reaches 2048 and sends the packet written just before it.
        if (i >= 1) {
            expected.push_back("out.write " + std::to_string(i - 1));
        }
        EXPECT_EQ(writesOf(*out), expected) << i;
    }
}

TEST(PacketDelayTest, DrainSendsTheHeldPacketsInOrderAndFlushDropsThem) {
    LogCapture log;
    PacketDelay delay(1000);
    auto out = std::make_shared<RecordingPacketStage>("out");
    delay.setPacketSink(out);
    for (int i = 0; i < 3; ++i) {
        // Packets with a duration of 0 add nothing to the held total, so all three stay in the
        // line until the drain.
        AudioPacket packet = packetOf(i, 0);
        EXPECT_EQ(delay.writePacket(packet), ReturnCode::OK);
    }
    delay.drain(true);
    EXPECT_EQ(writesOf(*out), (std::vector<std::string>{"out.write 0", "out.write 1", "out.write 2", "out.drain"}));
    EXPECT_EQ(log.count("drain complete.", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_TRUE(log.contains("using a packet delay of 1000 ms"));
    AudioPacket late = packetOf(9, 0);
    EXPECT_EQ(delay.writePacket(late), ReturnCode::E_EOF);

    PacketDelay flushed(1000);
    auto below = std::make_shared<RecordingPacketStage>("below");
    flushed.setPacketSink(below);
    AudioPacket held = packetOf(0, 10);
    EXPECT_EQ(flushed.writePacket(held), ReturnCode::OK);
    flushed.flush();
    // The held packet is missing from the log: flush discards it and still passes the flush on to
    // the sink.
    EXPECT_EQ(writesOf(*below), std::vector<std::string>{"below.flush"});
}

TEST(PacketDelayTest, DueFailures) {
    LogCapture log;
    // No sink: the due packet is dropped with E_BADSTATE; a drain discards the rest.
    PacketDelay unattached(0);
    AudioPacket packet = packetOf(0, 10);
    EXPECT_EQ(unattached.writePacket(packet), ReturnCode::E_BADSTATE);
    PacketDelay holding(1000);
    EXPECT_EQ(holding.writePacket(packet), ReturnCode::OK);
    holding.drain(true);
    EXPECT_EQ(log.count("drain complete."), 1);

    // A stopped sink below answers E_EOF.
    PacketDelay delay(0);
    auto out = std::make_shared<RecordingPacketStage>("out");
    delay.setPacketSink(out);
    // Stops the sink alone. The delay itself is still running and, at 0 ms, offers the packet at
    // once, so the sink's refusal comes back from writePacket.
    out->drain(false);
    EXPECT_EQ(delay.writePacket(packet), ReturnCode::E_EOF);
}

TEST(PacketDelayTest, ForeignTimeBaseCountsAsRawTicks) {
    PacketDelay delay(100); // 9000 ticks of 1/90000
    auto out = std::make_shared<RecordingPacketStage>("out");
    delay.setPacketSink(out);
    for (int i = 0; i < 2; ++i) {
        AudioPacket packet = packetOf(i, 4500); // 1/48000 packets, counted unconverted
        EXPECT_EQ(delay.writePacket(packet), ReturnCode::OK);
    }
    // The two durations add up to 4500 + 4500 = 9000, which just reaches the delay and lets the
    // first packet go.
    EXPECT_EQ(writesOf(*out), std::vector<std::string>{"out.write 0"});
}

} // namespace
