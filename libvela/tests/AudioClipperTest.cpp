// ctest-labels: threads portable
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioClipper.h"
#include "audio/AudioFrame.h"
#include "audio/FrameReplicator.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vela::AudioClipper;
using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::ReturnCode;
using vela::SampleFormat;
using namespace vela::test;

// A frame of `format` holding `values` on every channel (interleaved or planar).
template <typename Sample> AudioFrame frameOf(const FrameFormat& format, const std::vector<Sample>& values) {
    // The frame length is counted per channel, so the number of values is passed without
    // multiplying by the channels.
    AudioFrame frame = allocateFrame(format, static_cast<int>(values.size()));
    const int channels = format.numChannels();
    for (int c = 0; c < channels; ++c) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            // A planar frame has one plane per channel. An interleaved frame keeps everything in
            // plane 0, with sample j of channel c at j * channels + c: in stereo, sample 2 of
            // channel 1 sits at index 5.
            if (format.isPlanar()) {
                reinterpret_cast<Sample*>(frame.frame->extended_data[c])[j] = values[j];
            } else {
                reinterpret_cast<Sample*>(frame.frame->extended_data[0])[j * channels + c] = values[j];
            }
        }
    }
    return frame;
}

// Reads one channel back with the same index rule that frameOf writes with, so the expected
// vectors never depend on the memory layout.
template <typename Sample> std::vector<Sample> channelOf(const FrameFormat& format, const AVFrame* frame, int c) {
    std::vector<Sample> out;
    const int channels = format.numChannels();
    for (int j = 0; j < frame->nb_samples; ++j) {
        out.push_back(format.isPlanar() ? reinterpret_cast<const Sample*>(frame->extended_data[c])[j]
                                        : reinterpret_cast<const Sample*>(frame->extended_data[0])[j * channels + c]);
    }
    return out;
}

// Input and expected output are given for one channel; frameOf repeats the input on every channel
// and each channel is then compared with the same expectation.
template <typename Sample> struct ClipCase {
    const char* name;
    FrameFormat format;
    double levelDb; // NAN: never set
    std::vector<Sample> in;
    std::vector<Sample> expected;
};

// Sends one frame through a fresh clipper into a recording sink. It returns void because the fatal
// ASSERT macros leave the function with a plain return.
template <typename Sample> void runClipCase(const ClipCase<Sample>& c) {
    SCOPED_TRACE(c.name);
    auto clipper = std::make_shared<AudioClipper>(c.format);
    auto out = std::make_shared<RecordingFrameStage>("out");
    clipper->setFrameSink(out);
    // NAN is unequal even to itself, so a comparison with == could not find it. Skipping the call
    // is what exercises the level a new stage starts with.
    if (!std::isnan(c.levelDb)) {
        clipper->setClippLevel(c.levelDb);
    }
    AudioFrame frame = frameOf(c.format, c.in);
    ASSERT_EQ(ReturnCode::OK, clipper->writeFrame(frame));
    ASSERT_EQ(1u, out->frames().size());
    for (int ch = 0; ch < c.format.numChannels(); ++ch) {
        EXPECT_EQ(c.expected, channelOf<Sample>(c.format, out->frames()[0].frame, ch)) << "channel " << ch;
    }
    // The stage counts samples per channel: five values in a stereo frame add 5, not 10.
    EXPECT_EQ(static_cast<std::int64_t>(c.in.size()), clipper->getcurrentFrameCount());
}

// The limit is full scale times 10^(dB/20), cut to an integer. For 16 bits, -3 dB gives 32767 *
// 0.70795 = 23197.26, so 23197, and -6 dB gives 16422. The negative limit mirrors the positive
// one, so -32768 at -6 dB becomes -16422. Values next to the limit, such as 23197 and 23198, show
// that the limit itself passes and the next step is clamped.
TEST(AudioClipperTest, IntegerSamplesAreClampedToTheTruncatedLimit) {
    const FrameFormat s16i(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    const FrameFormat s16p(ChannelLayout::STEREO, SampleFormat::S16P, 48000);
    const std::vector<ClipCase<std::int16_t>> cases = {
        {"new stage passes full scale", s16i, NAN, {-32768, 32767, 0, 100}, {-32768, 32767, 0, 100}},
        {"0 dB passes full scale", s16i, 0.0, {-32768, 32767}, {-32768, 32767}},
        {"-3 dB", s16i, -3.0, {30000, -30000, 23000, -23197, 23198}, {23197, -23197, 23000, -23197, 23197}},
        {"-3 dB planar", s16p, -3.0, {30000, -30000, 23000}, {23197, -23197, 23000}},
        {"-6 dB", s16i, -6.0, {32767, -32768, 16422, 16423}, {16422, -16422, 16422, 16422}},
    };
    for (const auto& c : cases) {
        runClipCase(c);
    }

    // Full scale in 32 bits needs more precision than a float holds; 1520301995 would not survive
    // a calculation in single precision.
    const FrameFormat s32(ChannelLayout::STEREO, SampleFormat::S32I, 48000);
    const std::vector<ClipCase<std::int32_t>> cases32 = {
        {"S32 full scale", s32, NAN, {INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}},
        {"S32 -3 dB", s32, -3.0, {INT32_MAX, INT32_MIN, 1520301995, 1000}, {1520301995, -1520301995, 1520301995, 1000}},
    };
    for (const auto& c : cases32) {
        runClipCase(c);
    }

    const FrameFormat fltp(ChannelLayout::STEREO, SampleFormat::FLTP, 48000);
    // Float samples can exceed full scale, which integers cannot, so even a stage whose level was
    // never set has work to do here: 1.5 becomes 1.0 and -2.0 becomes -1.0, while 1.0 itself
    // stays.
    runClipCase(ClipCase<float>{"FLTP at 1.0", fltp, NAN, {1.5f, -2.0f, 0.9f, 1.0f}, {1.0f, -1.0f, 0.9f, 1.0f}});
}

// A frame must match the stage's format before a sample is touched, since the sample type and
// channel count decide how the buffer is read. Each row differs from the stage in just one
// property, so the text names the check that fired.
TEST(AudioClipperTest, MismatchedFramesThrowAndReachNothing) {
    const FrameFormat stage(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    struct Case {
        FrameFormat frameFormat;
        const char* text;
    };
    const Case cases[] = {
        {FrameFormat(ChannelLayout::STEREO, SampleFormat::S32I, 48000), "wrong sample format"},
        {FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000), "wrong number of channels"},
    };
    for (const auto& c : cases) {
        // Each case gets its own stage and sink, so the emptiness check below can't be upset by
        // the good frame of the case before.
        auto clipper = std::make_shared<AudioClipper>(stage);
        auto out = std::make_shared<RecordingFrameStage>("out");
        clipper->setFrameSink(out);
        AudioFrame frame = makeFrame(c.frameFormat, 16);
        try {
            static_cast<void>(clipper->writeFrame(frame));
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const vela::InvalidArgumentsException& e) {
            EXPECT_STREQ(c.text, e.what());
        }
        EXPECT_TRUE(out->frames().empty());
        // The guard was released: the next good frame goes through.
        AudioFrame good = makeFrame(stage, 16);
        EXPECT_EQ(ReturnCode::OK, clipper->writeFrame(good)) << c.text;
    }

    // Here the constructor itself refuses, with a different exception type than a mismatched frame
    // gets, so no stage without a sample format can exist.
    try {
        AudioClipper none(FrameFormat(ChannelLayout::STEREO, SampleFormat::NONE, 48000));
        ADD_FAILURE() << "NONE accepted";
    } catch (const vela::UnsupportedException& e) {
        EXPECT_STREQ("unsupported sample format: NONE", e.what());
    }
}

TEST(AudioClipperTest, LevelChangeIsLoggedAndAFrameWithoutDataPassesOn) {
    LogCapture logs;
    auto clipper = std::make_shared<AudioClipper>(FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000));
    auto out = std::make_shared<RecordingFrameStage>("out");
    clipper->setFrameSink(out);
    clipper->setClippLevel(-3);
    // The level is logged with six decimals, even though it was passed as the integer -3.
    EXPECT_EQ(1, logs.count("New clip level: -3.000000dB"));

    AudioFrame empty(AudioFrame{});
    AudioFrame moved(std::move(empty)); // leaves `empty` without an FFmpeg frame
    // With no FFmpeg frame inside there is nothing to clip or to check against the format, yet the
    // stage must neither dereference it nor drop it: the sink still receives one frame.
    EXPECT_EQ(ReturnCode::OK, clipper->writeFrame(empty));
    EXPECT_EQ(1u, out->frames().size());
}

// Both branches get frames that share one sample buffer. The clipper has to take its own copy
// before writing; clipping in place would turn 30000 into 16422 for the other branch and for the
// caller's frame as well. With the clipper first, such damage would be done before the other sink
// is served.
TEST(AudioClipperTest, SharedBuffersKeepTheOriginalSamples) {
    const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    auto clipper = std::make_shared<AudioClipper>(format);
    clipper->setClippLevel(-6);
    auto clipped = std::make_shared<RecordingFrameStage>("clipped");
    clipper->setFrameSink(clipped);
    auto other = std::make_shared<RecordingFrameStage>("other");
    auto replicator = std::make_shared<vela::FrameReplicator>(false);
    replicator->addFrameSink(clipper); // the clipper's branch first
    replicator->addFrameSink(other);

    AudioFrame frame = frameOf<std::int16_t>(format, {30000, -30000});
    ASSERT_EQ(ReturnCode::OK, replicator->writeFrame(frame));
    ASSERT_EQ(1u, other->frames().size());
    EXPECT_EQ((std::vector<std::int16_t>{30000, -30000}), channelOf<std::int16_t>(format, other->frames()[0].frame, 0));
    EXPECT_EQ((std::vector<std::int16_t>{16422, -16422}),
              channelOf<std::int16_t>(format, clipped->frames()[0].frame, 0));
    EXPECT_EQ((std::vector<std::int16_t>{30000, -30000}), channelOf<std::int16_t>(format, frame.frame, 0));

    // A frame nobody shares is clipped where it is.
    auto alone = std::make_shared<AudioClipper>(format);
    // No sink is attached, so the result can only be seen in the caller's frame.
    alone->setClippLevel(-6);
    AudioFrame single = frameOf<std::int16_t>(format, {30000, 5});
    const std::uint8_t* before = single.frame->data[0];
    ASSERT_EQ(ReturnCode::OK, alone->writeFrame(single));
    // The same data pointer after the write shows that no copy was made. The shared case and this
    // one together fix the rule: copy only when someone else holds the buffer.
    EXPECT_EQ(before, single.frame->data[0]);
    EXPECT_EQ((std::vector<std::int16_t>{16422, 5}), channelOf<std::int16_t>(format, single.frame, 1));
}

// One thread flips the level while this one writes frames. A write must work with one of the two
// levels as a whole, never with a half-updated limit.
TEST(AudioClipperTest, LevelChangesDuringWritesAreSafe) {
    const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    auto clipper = std::make_shared<AudioClipper>(format);
    clipper->setClippLevel(-3.0);
    // Atomic because it is written by the control thread and polled here.
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; i < 500; ++i) {
            clipper->setClippLevel(i % 2 == 0 ? -3.0 : -6.0);
        }
        done = true;
    });
    while (!done) {
        // A new frame is needed for each round, as the stage clips an unshared one in place and a
        // reused frame would already be cut to 16422.
        AudioFrame frame = frameOf<std::int16_t>(format, {30000, -30000, 100});
        ASSERT_EQ(ReturnCode::OK, clipper->writeFrame(frame));
        const auto left = channelOf<std::int16_t>(format, frame.frame, 0);
        // Which level applies depends on timing, so both limits are accepted: 23197 for -3 dB and
        // 16422 for -6 dB. The value 100 lies under both and must stay.
        EXPECT_TRUE(left[0] == 23197 || left[0] == 16422) << left[0];
        EXPECT_EQ(100, left[2]);
    }
    control.join();
}

} // namespace
