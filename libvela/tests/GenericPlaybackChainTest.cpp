// ctest-labels: threads
// ctest-batch
#include "audio/GenericPlaybackChain.h"

#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "Exception.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "audio/AudioPacket.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vela {
namespace {

// Sends the packets of a real MP3 through a playback chain and examines what arrives in the raw
// file behind the test rig's ALSA device. SetUp makes the file and takes its stream description
// and packets; config joins them with a FIFO length. The main test fills the FIFO, starts the
// output and drains before it reads the file, while the others check return codes and the error
// for a device that cannot be opened.
const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

class GenericPlaybackChainTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running. The stream description is shared,
    // so it outlives the local input.
    void SetUp() override {
        const std::string path = media.file("sine.mp3");
        test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
        StreamInput input;
        ASSERT_TRUE(input.open(path, "", {}, CodecId::UNKNOWN).ok);
        info = input.getSourceInfo()->streams.at(0);
        packets = test::readPackets(path);
    }

    // A length of 0 gives a chain without a FIFO, for which the calls that steer one return
    // E_BADSTATE.
    GenericPlaybackChain::Config config(int pcmFifoMs) const {
        GenericPlaybackChain::Config c;
        c.device = "raw_out";
        c.streamInfo = info;
        c.outputFormat = kStereo48;
        c.pcmFifoMs = pcmFifoMs;
        return c;
    }

    test::AlsaTestRig rig;
    test::TestDirectory media;
    test::LogCapture log;
    std::shared_ptr<const StreamInfo> info;
    std::vector<AudioPacket> packets;
};

TEST_F(GenericPlaybackChainTest, PlaysToTheDeviceOnlyAfterStartOutput) {
    // The FIFO of 2 s has room for the whole second of audio, so the writes do not block before
    // the start.
    GenericPlaybackChain chain(config(2000));
    // The file device takes audio at memory speed: no silence between blocks.
    ASSERT_TRUE(chain.setDispatchMode(SilenceFeedMode::WAIT_FOR_DATA).ok);
    for (const AudioPacket& original : packets) {
        // Sends a copy and leaves `packets` as read; its first entry is needed again below.
        AudioPacket packet = original;
        ASSERT_TRUE(chain.writePacket(packet).ok);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(test::readBinaryFile(rig.rawOutPath()).size(), 0u);
    // With 1000 units per second the level is in milliseconds: more than 900 of about 1000 have to
    // be waiting.
    EXPECT_GT(chain.getBufferLevel(1000), 900);

    chain.startOutput();
    chain.drain(false);
    // One second at 48 kHz, give or take the resampler's edges, after the
    // silence the FIFO may have sent before WAIT_FOR_DATA was set.
    const std::vector<std::int16_t> samples = test::readRawS16(rig.rawOutPath());
    std::size_t first = 0;
    while (first < samples.size() && samples[first] == 0) {
        ++first;
    }
    // Halved because the samples are interleaved stereo.
    EXPECT_NEAR(static_cast<double>(samples.size() - first) / 2, 48000.0, 64);
    EXPECT_GT(chain.getDecoderCounters().framesDelivered.load(), 0u);
    AudioPacket late = packets.front();
    // A drained chain is at its end and refuses further packets.
    EXPECT_EQ(chain.writePacket(late), ReturnCode::E_EOF);
}

TEST_F(GenericPlaybackChainTest, ControlsAreTheDecoderChains) {
    GenericPlaybackChain withFifo(config(3000));
    GenericPlaybackChain withoutFifo(config(0));
    const struct {
        const char* name;
        std::function<ReturnCode()> call;
        ReturnCode code;
    } cases[] = {
        {"mask 2.5", [&] { return withFifo.setGainMask(2.5); }, ReturnCode::E_BADVAL},
        {"mask 0.5", [&] { return withFifo.setGainMask(0.5); }, ReturnCode::OK},
        {"gain -1", [&] { return withFifo.setGain(-1.0, 0, 0); }, ReturnCode::OK},
        {"mute", [&] { return withFifo.mute(true); }, ReturnCode::OK},
        {"dispatch mode", [&] { return withFifo.setDispatchMode(SilenceFeedMode::SILENCE_ONLY); }, ReturnCode::OK},
        {"dispatch mode, no FIFO", [&] { return withoutFifo.setDispatchMode(SilenceFeedMode::SILENCE_ONLY); },
         ReturnCode::E_BADSTATE},
        {"target delay 50000 ms", [&] { return withFifo.setTargetDelayMode(true, 50000); }, ReturnCode::E_BADVAL},
        {"target delay, no FIFO", [&] { return withoutFifo.setTargetDelayMode(true, 100); }, ReturnCode::E_BADSTATE},
        {"compensation before audio", [&] { return withFifo.addCompensation(5, 1000); }, ReturnCode::E_BADSTATE},
        {"rate before audio", [&] { return withFifo.setAvgCompRate(false, 0); }, ReturnCode::OK},
    };
    // The order counts: the refused mask of 2.5 comes before the accepted 0.5, which is the value
    // read back afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
    }
    EXPECT_EQ(withFifo.getGainMask(), 0.5);
    EXPECT_EQ(withFifo.getBufferSize(1000), 3000);
    EXPECT_EQ(withoutFifo.getBufferSize(1000), 0);
    EXPECT_EQ(withFifo.getFaderState(), 0);
}

TEST_F(GenericPlaybackChainTest, DeviceFailuresReachTheCaller) {
    GenericPlaybackChain::Config c = config(1000);
    c.device = "no_such_device";
    // The device is opened while the chain is constructed, so the error is an exception and not a
    // return code.
    EXPECT_THROW(GenericPlaybackChain chain(c), InputOutputException);
}

} // namespace
} // namespace vela
