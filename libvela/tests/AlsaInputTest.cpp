// ctest-batch
#include "AlsaTestRig.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PacketCaptureSink.h"
#include "ReturnCodePrinter.h"
#include "audio/AlsaInput.h"
#include "audio/AudioPacket.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using namespace vela;
using test::LogCapture;

// Runs an AlsaInput against the sound server that the rig starts before each test. The cases cover
// real capture into a packet sink, a read with no sink set, and calls made out of order or on an
// unknown device. Outcomes are judged by return codes and, for the failures, by counting log
// records, so the LogCapture is created before the input whose messages it counts.
class AlsaInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initializeAudioLib(); }
    void SetUp() override { rig.startPulse(); }

    test::AlsaTestRig rig;
};

TEST_F(AlsaInputTest, CapturesTheSineAsPcmPacketsForTwoSeconds) {
    AlsaInput input;
    auto sink = std::make_shared<test::PacketCaptureSink>();
    input.setPacketSink(sink);
    ASSERT_EQ(input.open("pa_sine"), ReturnCode::OK);
    const auto info = input.getSourceInfo();
    ASSERT_TRUE(info);
    ASSERT_EQ(info->streams.size(), 1U);
    EXPECT_EQ(info->streams[0]->getSampleRate(), 48000);
    EXPECT_EQ(info->streams[0]->getNumChannels(), 2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::int64_t bytes = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(input.readPacket(), ReturnCode::OK);
    }
    for (const auto& packet : sink->packets()) {
        bytes += packet.packet.size;
        EXPECT_EQ(packet.timeBase.den, 1000000);
    }
    // Two seconds of 48 kHz stereo S16, give or take the device's start.
    EXPECT_GT(bytes, 48000 * 4);
    input.close();
    EXPECT_FALSE(input.isOpen());
}

TEST_F(AlsaInputTest, WithoutASinkThePacketIsLost) {
    LogCapture log;
    AlsaInput input;
    ASSERT_EQ(input.open("pa_sine"), ReturnCode::OK);
    // The stream is open here, so E_BADSTATE alone could mislead; the log text ties it to the
    // undelivered packet.
    EXPECT_EQ(input.readPacket(), ReturnCode::E_BADSTATE);
    EXPECT_EQ(log.count("unhandled error code: 'Invalid State'. packet will be lost.", Poco::Message::PRIO_ERROR), 1)
        << log.dump();
}

TEST_F(AlsaInputTest, MisuseAndMissingDevices) {
    LogCapture log;
    AlsaInput input;
    EXPECT_EQ(input.readPacket(), ReturnCode::E_BADSTATE);
    EXPECT_EQ(log.count("stream is not open.", Poco::Message::PRIO_ERROR), 1);
    ASSERT_EQ(input.open("pa_sine"), ReturnCode::OK);
    EXPECT_EQ(input.open("pa_sine"), ReturnCode::E_BADSTATE);
    EXPECT_EQ(log.count("stream is already open.", Poco::Message::PRIO_ERROR), 1);
    input.close();
    // Closing twice is allowed: the second call finds nothing open and adds no log record.
    input.close();
    EXPECT_EQ(log.count("closed alsa input."), 1);
    ASSERT_EQ(input.open("pa_sine"), ReturnCode::OK);
    EXPECT_EQ(log.count("opening 'pa_sine'..."), 1) << log.dump();
    input.close();
    // Read while the input is closed, as the reference for the comparison after the failed open.
    const auto first = input.getSourceInfo();
    EXPECT_EQ(input.open("nosuch"), ReturnCode::E_IO);
    EXPECT_EQ(log.count("open failed. error='", Poco::Message::PRIO_ERROR), 1) << log.dump();
    EXPECT_FALSE(input.isOpen());
    // A failed open keeps the description of the last good one.
    EXPECT_EQ(input.getSourceInfo(), first);
}

} // namespace
