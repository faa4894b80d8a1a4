// ctest-labels: portable
#include "Exception.h"
#include "LogCapture.h"
#include "PacketCaptureSink.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "audio/AudioPacket.h"
#include "audio/PacketReplicator.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;
using test::PacketCaptureSink;

// Makes a packet that owns a real 16-byte payload, so tests can compare data pointers to see
// whether sinks share it. EXPECT is used because ASSERT cannot appear in a function that returns a
// value.
AudioPacket packetWithPayload(std::int64_t pts) {
    AudioPacket packet;
    packet.timeBase = AVRational{1, 48000};
    EXPECT_EQ(av_new_packet(&packet.packet, 16), 0);
    // Timestamps go in after av_new_packet, which resets the packet's fields to defaults and would
    // wipe anything set earlier.
    packet.packet.pts = pts;
    packet.packet.dts = pts;
    packet.packet.duration = 1024;
    packet.metadata["title"] = "tone";
    return packet;
}

struct FanOutCase {
    const char* name;
    // One scripted result per sink, in the order the sinks are attached. An empty list means a
    // replicator without sinks.
    std::vector<ReturnCode> sinkResults;
    ReturnCode expected;
    // One line is expected for each sink that refuses, not one per write.
    int errorLines;
};

class FanOutTest : public ::testing::TestWithParam<FanOutCase> {};

// A refusal neither stops the fan-out nor gets cleared by a later success. In "third_wins" the
// sinks answer E_IO, OK, E_BADSTATE: the write returns E_BADSTATE and two errors are logged. In
// "first_fails" the second sink still gets its packet, yet the result stays E_IO.
TEST_P(FanOutTest, EverySinkReceivesAndTheLastRefusalIsTheResult) {
    const FanOutCase& c = GetParam();
    LogCapture log;
    PacketReplicator replicator;
    std::vector<std::shared_ptr<PacketCaptureSink>> sinks;
    for (const ReturnCode& result : c.sinkResults) {
        sinks.push_back(std::make_shared<PacketCaptureSink>());
        sinks.back()->setResult(result);
        replicator.addPacketSink(sinks.back());
    }
    AudioPacket packet = packetWithPayload(7);
    EXPECT_EQ(replicator.writePacket(packet), c.expected);
    EXPECT_EQ(log.count("error replicating the packet"), c.errorLines);
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (c.sinkResults[i] == ReturnCode::OK) {
            ASSERT_EQ(sinks[i]->count(), 1u) << i;
            EXPECT_EQ(sinks[i]->packets()[0].packet.pts, 7);
        }
    }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FanOutTest,
                         ::testing::Values(FanOutCase{"no_sinks", {}, ReturnCode::OK, 0},
                                           FanOutCase{"all_take", {ReturnCode::OK, ReturnCode::OK}, ReturnCode::OK, 0},
                                           FanOutCase{
                                               "first_fails", {ReturnCode::E_IO, ReturnCode::OK}, ReturnCode::E_IO, 1},
                                           FanOutCase{"third_wins",
                                                      {ReturnCode::E_IO, ReturnCode::OK, ReturnCode::E_BADSTATE},
                                                      ReturnCode::E_BADSTATE,
                                                      2}),
                         [](const ::testing::TestParamInfo<FanOutCase>& info) { return std::string(info.param.name); });

TEST(PacketReplicatorTest, SinksShareOnePayloadAndASinkAddedTwiceGetsItTwice) {
    PacketReplicator replicator;
    auto once = std::make_shared<test::RecordingPacketStage>("once");
    // Both stages write to the same call log, so its entries show the order of calls across sinks,
    // not just within one.
    auto twice = std::make_shared<test::RecordingPacketStage>("twice", once->callLog());
    replicator.addPacketSink(once);
    replicator.addPacketSink(twice);
    replicator.addPacketSink(twice);
    AudioPacket packet = packetWithPayload(3);
    EXPECT_EQ(replicator.writePacket(packet), ReturnCode::OK);
    EXPECT_EQ(once->callLog()->entries(), (std::vector<std::string>{"once.write 3", "twice.write 3", "twice.write 3"}));
    const auto received = twice->packets();
    ASSERT_EQ(received.size(), 2u);
    // Equal pointers prove that the 16 payload bytes were shared and not copied for each sink.
    EXPECT_EQ(received[0].packet.data, packet.packet.data);
    EXPECT_EQ(once->packets()[0].packet.data, packet.packet.data);
    EXPECT_EQ(once->packets()[0].metadata.at("title"), "tone");
}

// Either call closes only the replicator: a later write gets E_EOF, and the sink's empty log shows
// that neither the drain, the flush nor the packet was passed on.
TEST(PacketReplicatorTest, DrainAndFlushEndAtTheReplicator) {
    for (bool drain : {true, false}) {
        PacketReplicator replicator;
        auto sink = std::make_shared<test::RecordingPacketStage>("out");
        replicator.addPacketSink(sink);
        if (drain) {
            replicator.drain(true);
        } else {
            replicator.flush();
        }
        AudioPacket packet = packetWithPayload(1);
        EXPECT_EQ(replicator.writePacket(packet), ReturnCode::E_EOF);
        EXPECT_TRUE(sink->callLog()->entries().empty());
        EXPECT_EQ(sink->writePacket(packet), ReturnCode::OK) << "outputs behind it stay open";
    }
}

TEST(PacketReplicatorTest, EmptySinkIsRefused) {
    PacketReplicator replicator;
    EXPECT_THROW(replicator.addPacketSink(nullptr), InvalidArgumentsException);
}

} // namespace
