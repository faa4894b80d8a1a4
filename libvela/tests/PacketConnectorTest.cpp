// ctest-labels: threads
// ctest-batch
#include "RecordingStage.h"

#include "audio/AudioPacket.h"
#include "audio/PacketConnector.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vela::AudioPacket;
using vela::PacketConnector;
using vela::ReturnCode;
using vela::test::RecordingPacketStage;

// Writes one empty packet on a thread of its own, which std::launch::async guarantees, so a held
// connector blocks that thread and not the test. The connector is captured by reference and must
// outlive the write. The destructor of the returned future waits for the write to end, so a writer
// that is never released hangs the test at the end of its scope.
std::future<ReturnCode> writeAsync(PacketConnector& connector) {
    return std::async(std::launch::async, [&connector] {
        AudioPacket packet;
        return connector.writePacket(packet);
    });
}

TEST(PacketConnectorTest, WithoutASinkEveryPacketIsRefused) {
    PacketConnector connector;
    for (int i = 0; i < 3; ++i) {
        AudioPacket packet;
        EXPECT_EQ(connector.writePacket(packet), ReturnCode::E_BADSTATE);
    }
}

TEST(PacketConnectorTest, OnlyAReleaseLetsAHeldWriterGo) {
    PacketConnector connector;
    auto below = std::make_shared<RecordingPacketStage>("below");
    connector.setPacketSink(below);
    connector.setHold(true);
    auto writer = writeAsync(connector);
    std::this_thread::sleep_for(50ms);
    // Setting the hold a second time must not wake the writer, so the wait below has to time out.
    connector.setHold(true);
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);

    // Held again at once: the released writer still goes.
    connector.setHold(false);
    connector.setHold(true);
    ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(writer.get(), ReturnCode::OK);
    EXPECT_EQ(below->packets().size(), 1u);

    connector.setHold(false);
    connector.drain(true);
    EXPECT_EQ(below->callLog()->entries().back(), "below.drain");
    AudioPacket packet;
    EXPECT_EQ(connector.writePacket(packet), ReturnCode::E_EOF);
}

TEST(PacketConnectorTest, AStoppedSinkBehindAnswersEndOfFile) {
    PacketConnector connector;
    auto below = std::make_shared<RecordingPacketStage>("below");
    connector.setPacketSink(below);
    // The stage is flushed directly and the connector is not, so the E_EOF is the sink's answer
    // handed on by writePacket.
    below->flush();
    AudioPacket packet;
    EXPECT_EQ(connector.writePacket(packet), ReturnCode::E_EOF);
}

} // namespace
