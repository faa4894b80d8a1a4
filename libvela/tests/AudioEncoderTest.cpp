// ctest-labels: portable
#include "Exception.h"
#include "FrameFactory.h"
#include "FrameFormat.h"
#include "LogCapture.h"
#include "PacketCaptureSink.h"
#include "ReturnCodePrinter.h"
#include "audio/AudioEncoder.h"
#include "audio/AudioEncoderImpl.h"
#include "audio/AudioFrame.h"
#include "audio/AudioPacket.h"
#include "audio/GenericEncoderChain.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;
using test::PacketCaptureSink;

// At 8000 Hz, 20 ms is 160 samples. The µ-law tests below count in blocks of that size.
const FrameFormat kMono8k(ChannelLayout::MONO, SampleFormat::S16I, 8000);
const FrameFormat kStereo48k(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
const FrameFormat kStereo48kFloat(ChannelLayout::STEREO, SampleFormat::FLTP, 48000);

// An encoder wired to a capturing sink. Both are shared pointers, so a test can go on using the
// sink after handing it to the encoder, for instance to drain it first or to read the packets
// afterwards.
struct Encoding {
    std::shared_ptr<AudioEncoder> encoder;
    std::shared_ptr<PacketCaptureSink> sink = std::make_shared<PacketCaptureSink>();

    Encoding(CodecId codec, const FrameFormat& format, const std::map<std::string, std::string>& options = {})
        : encoder(std::make_shared<AudioEncoder>(codec, format, false, options)) {
        // Attached before the first write, because an encoder without a sink answers a whole block
        // with E_BADSTATE.
        encoder->setPacketSink(sink);
    }
    // The frame's format is passed separately from the encoder's, so that a test can hand in a
    // frame that does not match.
    ReturnCode write(const FrameFormat& format, int samples, std::int64_t pts = 0) {
        AudioFrame frame = test::makeFrame(format, samples, pts);
        return encoder->writeFrame(frame);
    }
    // Collects the stamps in the order the sink took the packets, so comparing the vector checks
    // the number of packets and their order as well as the values.
    std::vector<std::int64_t> pts() const {
        std::vector<std::int64_t> values;
        for (const auto& packet : sink->packets()) {
            values.push_back(packet.packet.pts);
        }
        return values;
    }
    const AVCodecContext* context() const { return encoder->getImpl()->getCodecContext(); }
};

// µ-law encodes without delay, so each block's stamp shows as its packet's pts.
struct ReblockCase {
    const char* name;
    // Runs parallel to framePts: the test indexes both with the same counter, so framePts needs at
    // least as many entries.
    std::vector<int> frameSizes;
    std::vector<std::int64_t> framePts;
    // One entry per packet, not per frame written. Samples left over at the end do not show up,
    // since the test never drains.
    std::vector<std::int64_t> expectedPts;
};

class ReblockTest : public ::testing::TestWithParam<ReblockCase> {};

// Once samples go through the FIFO, the pts passed in is ignored and a block is stamped with the
// running count of samples read. In the third case 100 + 160 gives a block at 160 and leaves 100;
// 60 more complete the block at 320.
TEST_P(ReblockTest, BlocksAreStampedByTheSamplesReadIncludingThemselves) {
    const ReblockCase& c = GetParam();
    Encoding encoding(CodecId::MULAW, kMono8k);
    // The expected stamps are multiples of this size, so with another one the rest of the test
    // would mean nothing.
    ASSERT_EQ(encoding.encoder->getFrameSize(), 160);
    for (std::size_t i = 0; i < c.frameSizes.size(); ++i) {
        EXPECT_EQ(encoding.write(kMono8k, c.frameSizes[i], c.framePts[i]), ReturnCode::OK);
    }
    EXPECT_EQ(encoding.pts(), c.expectedPts);
}

// The names become part of the test names, so they must be unique within the suite and contain no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReblockTest,
    ::testing::Values(
        // 100 held; then one block stamped 160 and 40 kept.
        ReblockCase{"odd_sizes", {100, 100}, {0, 100}, {160}},
        // Whole frames keep their own pts; a later odd frame starts the count at 0.
        ReblockCase{"whole_frames_then_odd", {160, 160, 100, 100}, {5000, 5160, 7, 8}, {5000, 5160, 160}},
        // Held samples force later whole frames through the FIFO.
        ReblockCase{"whole_frame_behind_held_samples", {100, 160, 60}, {0, 9000, 9999}, {160, 320}}),
    [](const ::testing::TestParamInfo<ReblockCase>& info) { return std::string(info.param.name); });

TEST(AudioEncoderTest, AacHoldsAPartialFrameAndDrainsTheRemainder) {
    LogCapture log;
    Encoding encoding(CodecId::AAC, kStereo48kFloat);
    EXPECT_EQ(encoding.encoder->getFrameSize(), 1024);
    EXPECT_EQ(encoding.encoder->getTimebase().denominator, 48000);
    // 24 samples short of a block, so nothing reaches the codec yet and the sink stays empty.
    EXPECT_EQ(encoding.write(kStereo48kFloat, 1000), ReturnCode::OK);
    EXPECT_EQ(encoding.sink->count(), 0u);
    EXPECT_EQ(encoding.write(kStereo48kFloat, 1000), ReturnCode::OK);
    // Of the 2000 samples, 1024 have gone to the codec and 976 are still held. The drain has to
    // encode those and also fetch the packets the codec is holding back.
    encoding.encoder->drain(true);
    EXPECT_EQ(log.count("encoder is now drained.", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_EQ(encoding.sink->drains(), 1);
    // libavcodec's AAC puts 1024 samples of priming in front of the first
    // block: the block stamped 1024 comes out as packets at 0 and 1024 (had it
    // been stamped 0: -1024 and 0); the 976 samples left for the drain,
    // stamped 2000, as one short packet at 2000.
    ASSERT_EQ(encoding.context()->initial_padding, 1024);
    std::vector<std::int64_t> durations;
    for (const auto& packet : encoding.sink->packets()) {
        durations.push_back(packet.packet.duration);
    }
    EXPECT_EQ(encoding.pts(), (std::vector<std::int64_t>{0, 1024, 2000}));
    // The durations add up to 3024: the 1024 samples of priming plus the 2000 written, so no
    // sample is lost or padded.
    EXPECT_EQ(durations, (std::vector<std::int64_t>{1024, 1024, 976}));
}

// 260 samples make one block stamped 160. The remaining 100 are stamped 160 + 100 = 260, so a
// short block follows the same counting rule as a full one.
TEST(AudioEncoderTest, DrainCutsTheRemainderStampedByItsLength) {
    LogCapture log;
    Encoding encoding(CodecId::MULAW, kMono8k);
    EXPECT_EQ(encoding.write(kMono8k, 260), ReturnCode::OK);
    encoding.encoder->drain(false);
    EXPECT_EQ(encoding.pts(), (std::vector<std::int64_t>{160, 260}));
    // µ-law takes one byte per sample, so 100 mono samples give 100 bytes; padding to a full block
    // would show as 160.
    EXPECT_EQ(encoding.sink->packets().back().packet.size, 100);
    EXPECT_TRUE(log.contains("encoder is now drained."));
    // A whole block, which would be encoded at once if the encoder still accepted input after the
    // drain.
    EXPECT_EQ(encoding.write(kMono8k, 160), ReturnCode::E_BADSTATE);
}

TEST(AudioEncoderTest, EndOfStreamFrameLeavesHeldSamplesUnencoded) {
    Encoding encoding(CodecId::MULAW, kMono8k);
    EXPECT_EQ(encoding.write(kMono8k, 100), ReturnCode::OK);
    AudioFrame end;
    // av_frame_free also sets the pointer to null, and a null frame is what marks the end of the
    // stream here.
    av_frame_free(&end.frame);
    EXPECT_EQ(encoding.encoder->writeFrame(end), ReturnCode::OK);
    // The end mark is accepted, but it does not cut the 100 held samples into a short block as
    // drain does.
    EXPECT_EQ(encoding.sink->count(), 0u);
}

struct FrameSizeCase {
    const char* name;
    CodecId codec;
    FrameFormat format;
    int frameSize;
};

class FrameSizeTest : public ::testing::TestWithParam<FrameSizeCase> {};

TEST_P(FrameSizeTest, PcmCodecsGetTwentyMillisecondsWithinTheByteLimit) {
    const FrameSizeCase& c = GetParam();
    // No sink is needed, as the frame size is settled by construction and nothing is written.
    AudioEncoder encoder(c.codec, c.format, false, {});
    EXPECT_EQ(encoder.getFrameSize(), c.frameSize);
}

// 20 ms of 48 kHz stereo would be 960 samples, or 3840 bytes at 4 bytes each; the limit brings
// that down to 300 samples, 1200 bytes. The other cases keep the full 20 ms: 8000 / 50 = 160 and
// 44100 / 50 = 882.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameSizeTest,
    ::testing::Values(FrameSizeCase{"s16le_stereo_48k", CodecId::S16LE, kStereo48k, 300},
                      FrameSizeCase{"s16be_mono_8k", CodecId::S16BE, kMono8k, 160},
                      FrameSizeCase{"mulaw_8k", CodecId::MULAW, kMono8k, 160},
                      FrameSizeCase{"alaw_44k", CodecId::ALAW,
                                    FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100), 882}),
    [](const ::testing::TestParamInfo<FrameSizeCase>& info) { return std::string(info.param.name); });

TEST(AudioEncoderTest, GlobalQualitySetsTheQualityScaleAndStaysOutOfTheDictionary) {
    LogCapture log;
    Encoding encoding(CodecId::MP3, kStereo48k, {{"global_quality", "5"}, {"b", "128000"}});
    EXPECT_NE(encoding.context()->flags & AV_CODEC_FLAG_QSCALE, 0);
    // FFmpeg stores quality in lambda units, FF_QP2LAMBDA = 118 to a step, so 5 becomes 5 * 118 =
    // 590.
    EXPECT_EQ(encoding.context()->global_quality, 590);
    EXPECT_EQ(encoding.context()->bit_rate, 128000);
    // One line for each option given, so global_quality is logged too although it is applied
    // differently from b.
    EXPECT_EQ(log.count("Encoder option: ", Poco::Message::PRIO_INFORMATION), 2);
    EXPECT_TRUE(log.contains("Encoder option: global_quality=5"));
}

// Codecs without a default bit rate keep FFmpeg's choice; a given one wins.
struct BitRateCase {
    const char* name;
    CodecId codec;
    FrameFormat format;
    std::map<std::string, std::string> options;
    std::int64_t expected; // -1: whatever the codec chose
};

class BitRateTest : public ::testing::TestWithParam<BitRateCase> {};

TEST_P(BitRateTest, OpensWithoutADefault) {
    const BitRateCase& c = GetParam();
    std::unique_ptr<AudioEncoder> encoder;
    ASSERT_NO_THROW(encoder = std::make_unique<AudioEncoder>(c.codec, c.format, false, c.options));
    // With -1 the case only proves that the codec opens; the rate it picked belongs to the library
    // and may differ between builds.
    if (c.expected >= 0) {
        EXPECT_EQ(encoder->getImpl()->getCodecContext()->bit_rate, c.expected);
    }
}

// GSM gets the mono 8 kHz format because the codec is defined for that alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitRateTest,
    ::testing::Values(BitRateCase{"opus", CodecId::OPUS, kStereo48k, {}, -1},
                      BitRateCase{"opus_given", CodecId::OPUS, kStereo48k, {{"b", "96000"}}, 96000},
                      BitRateCase{"vorbis", CodecId::VORBIS, kStereo48k, {}, -1},
                      BitRateCase{"gsm", CodecId::GSM, kMono8k, {}, -1},
                      BitRateCase{"flac", CodecId::FLAC, kStereo48k, {}, -1}),
    [](const ::testing::TestParamInfo<BitRateCase>& info) { return std::string(info.param.name); });

TEST(AudioEncoderTest, TimeBaseIsTheRateTheCodecRunsAt) {
    // MP2 does not take 8 kHz: behind a chain fed 8 kHz it runs at 44.1 kHz,
    // and so do its timestamps.
    GenericEncoderChain::Config config;
    config.inputFormat = kMono8k;
    config.codecId = CodecId::MP2;
    // Asks for a rate the codec cannot take, so the chain has to settle on another one and convert
    // to it.
    config.encoderFormat = kMono8k;
    GenericEncoderChain chain(config);
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    chain.startOutput();
    EXPECT_EQ(FrameFormat(chain.getEncoder()->getImpl()->getCodecContext()).sampleRate(), 44100);
    EXPECT_EQ(chain.getEncoder()->getTimebase().numerator, 1);
    EXPECT_EQ(chain.getEncoder()->getTimebase().denominator, 44100);
    for (int i = 0; i < 20; ++i) { // a second
        // 20 frames of 400 samples are 8000, one second at 8 kHz. The last argument continues the
        // ramp where the previous frame ended.
        AudioFrame frame = test::makeFrame(kMono8k, 400, i * 400, test::SamplePattern::RAMP, i * 400);
        ASSERT_EQ(chain.writeFrame(frame), ReturnCode::OK);
    }
    const auto packets = sink->packets();
    // A second at 44.1 kHz is 44100 / 1152, about 38 packets. The lower bound leaves room for
    // samples still held in the chain, which is not drained.
    ASSERT_GE(packets.size(), 30u);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].packet.duration, 1152);
        // Each packet must start where the one before ended. Stamps counted at 8 kHz would not
        // advance by 1152 per packet.
        EXPECT_EQ(packets[i].packet.pts, packets[i - 1].packet.pts + packets[i - 1].packet.duration);
    }
}

// A frame read with the codec's layout would be read past its buffers.
struct MismatchCase {
    const char* name;
    FrameFormat format;
};

class MismatchTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(MismatchTest, FrameOfAnotherFormatIsRefusedAndNothingIsStored) {
    LogCapture log;
    Encoding encoding(CodecId::S16LE, kStereo48k);
    // 300 is this encoder's frame size, so the first write would bypass the FIFO, while 100 would
    // have to be stored in it.
    for (int samples : {300, 100}) { // whole-frame path and FIFO path
        EXPECT_EQ(encoding.write(GetParam().format, samples), ReturnCode::E_BADVAL);
    }
    EXPECT_EQ(log.count("frame format does not match the encoder", Poco::Message::PRIO_ERROR), 2);
    // Proves that the FIFO is still empty: with 100 samples left behind, this frame would go
    // through the FIFO and be stamped 300 by count, not 42.
    EXPECT_EQ(encoding.write(kStereo48k, 300, 42), ReturnCode::OK);
    EXPECT_EQ(encoding.pts(), std::vector<std::int64_t>{42});
}

// Each case differs from the encoder's format in one property only, so each part of the comparison
// is tested by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, MismatchTest,
    ::testing::Values(MismatchCase{"mono", FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000)},
                      MismatchCase{"rate", FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100)},
                      MismatchCase{"sample_format", kStereo48kFloat}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

TEST(AudioEncoderTest, DeliveryFailuresAreReturned) {
    LogCapture log;
    Encoding encoding(CodecId::MULAW, kMono8k);
    // A drained sink refuses packets with E_EOF, which the encoder has to hand back to the writer.
    encoding.sink->drain(false);
    // A whole block yields a packet within this call, so the refusal comes back from the same
    // write; fewer samples would just be held.
    EXPECT_EQ(encoding.write(kMono8k, 160), ReturnCode::E_EOF);
    EXPECT_TRUE(log.contains("failed delivery of the packet. error=End Of File"));

    AudioEncoder unattached(CodecId::MULAW, kMono8k, false, {});
    AudioFrame frame = test::makeFrame(kMono8k, 160);
    EXPECT_EQ(unattached.writeFrame(frame), ReturnCode::E_BADSTATE);
}

// The text of the UnsupportedException the construction throws; "" for none.
std::string constructionError(CodecId codec, const FrameFormat& format) {
    // Another type of exception passes through and fails the calling test, so the type is checked
    // along with the text.
    try {
        AudioEncoder encoder(codec, format, false, {});
    } catch (const UnsupportedException& e) {
        return e.what();
    }
    return "";
}

// Covers two stages of construction: finding the codec and opening it. Each has its own exception
// text and its own log line.
TEST(AudioEncoderTest, ConstructionFailuresThrow) {
    LogCapture log;
    EXPECT_EQ(constructionError(CodecId::UNKNOWN, kStereo48k), "Unable to find codec");
    EXPECT_TRUE(log.contains("could not find encoder"));
    // Opus takes no 44.1 kHz.
    EXPECT_EQ(constructionError(CodecId::OPUS, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100)),
              "Could not open codec");
    EXPECT_TRUE(log.contains("could not open codec: "));
}

TEST(AudioEncoderTest, ForcedFrameSize) {
    AudioEncoder encoder(CodecId::MULAW, kMono8k, false, {});
    EXPECT_THROW(encoder.forceFrameSize(0), InvalidArgumentsException);
    // The refused value must leave the computed size as it was.
    EXPECT_EQ(encoder.getFrameSize(), 160);
    encoder.forceFrameSize(80);
    auto sink = std::make_shared<PacketCaptureSink>();
    encoder.setPacketSink(sink);
    AudioFrame frame = test::makeFrame(kMono8k, 200);
    EXPECT_EQ(encoder.writeFrame(frame), ReturnCode::OK);
    // 200 samples at 80 a block give blocks stamped 80 and 160, with 40 held. At the old size
    // there would be a single packet.
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->packets()[1].packet.pts, 160);
}

} // namespace
