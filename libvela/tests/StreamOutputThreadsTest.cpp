// ctest-labels: threads
#include "FrameFormat.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "audio/AudioPacket.h"
#include "audio/OutputInfo.h"
#include "audio/StreamOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace vela;

// An owner closing and reopening the output while the feeding thread writes
// and finally drains it: the drain must not reach the I/O a close frees.
TEST(StreamOutputThreadsTest, DrainAndWritesRaceCloseAndReopen) {
    for (int round = 0; round < 20; ++round) {
        test::TestDirectory dir;
        StreamOutput output(dir.file("out.ts"), "mpegts");
        output.getOutputInfo()->createEncoder(CodecId::MP2, FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 44100),
                                              {});
        ASSERT_EQ(output.openStream({}, {}), ReturnCode::OK);
        std::atomic<bool> done{false};
        std::thread owner([&] {
            while (!done) {
                output.closeStream();
                static_cast<void>(output.openStream({}, {}));
            }
        });
        for (int i = 0; i < 50; ++i) {
            AudioPacket packet;
            packet.timeBase = AVRational{1, 90000};
            ASSERT_EQ(av_new_packet(&packet.packet, 32), 0);
            packet.packet.pts = packet.packet.dts = i * 1000;
            packet.packet.duration = 1000;
            const ReturnCode result = output.writePacket(packet);
            EXPECT_TRUE(result == ReturnCode::OK || result == ReturnCode::E_BADSTATE) << result.text;
        }
        output.drain(true);
        done = true;
        owner.join();
    }
}

} // namespace
