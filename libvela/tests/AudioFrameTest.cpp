#include "FrameFactory.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::SampleFormat;
using vela::test::SamplePattern;

const FrameFormat kStereoPlanar(ChannelLayout::STEREO, SampleFormat::FLTP, 48000);

TEST(AudioFrameTest, CopySharesSamplesAndOutlivesTheOriginal) {
    auto original = std::make_unique<AudioFrame>(
        vela::test::makeFrame(kStereoPlanar, 509, 1234, SamplePattern::INVERTED_RIGHT, 40000));
    original->metadata["StreamTitle"] = "a title";

    const AudioFrame copy(*original);
    EXPECT_NE(copy.frame, original->frame);
    EXPECT_EQ(copy.frame->data[0], original->frame->data[0]); // same buffers, no deep copy
    EXPECT_EQ(copy.metadata.at("StreamTitle"), "a title");

    original.reset();
    EXPECT_EQ(copy.frame->pts, 1234);
    EXPECT_EQ(copy.frame->nb_samples, 509);
    EXPECT_TRUE(FrameFormat(copy.frame) == kStereoPlanar);
    EXPECT_EQ(vela::test::firstMismatch(copy.frame, SamplePattern::INVERTED_RIGHT, 40000), -1);
}

// A frame whose producer has not obtained buffers yet still copies (its
// description only), where av_frame_clone alone would fail.
TEST(AudioFrameTest, CopyOfAFrameWithoutSamples) {
    const AudioFrame empty;
    const AudioFrame emptyCopy(empty);
    EXPECT_EQ(emptyCopy.frame->data[0], nullptr);
    EXPECT_EQ(emptyCopy.frame->nb_samples, 0);

    AudioFrame described;
    described.frame->format = AV_SAMPLE_FMT_S16;
    described.frame->sample_rate = 22050;
    described.frame->nb_samples = 64;
    described.frame->pts = 9;
    vela::compat::setFrameLayout(described.frame, 0x4);
    const AudioFrame copy(described);
    EXPECT_EQ(copy.frame->data[0], nullptr);
    EXPECT_EQ(copy.frame->nb_samples, 64);
    EXPECT_EQ(copy.frame->pts, 9);
    EXPECT_TRUE(FrameFormat(copy.frame) == FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 22050));
}

// Assignment drops the target's own buffers (a leak under ASan otherwise) and
// references the source's.
TEST(AudioFrameTest, CopyAssignment) {
    AudioFrame target = vela::test::makeFrame(kStereoPlanar, 32, 1, SamplePattern::SILENCE);
    target.metadata["old"] = "x";
    {
        const AudioFrame source = vela::test::makeFrame(kStereoPlanar, 100, 2, SamplePattern::RAMP, 7);
        target = source;
        EXPECT_EQ(target.frame->data[0], source.frame->data[0]);
    }
    EXPECT_TRUE(target.metadata.empty());
    EXPECT_EQ(target.frame->nb_samples, 100);
    EXPECT_EQ(vela::test::firstMismatch(target.frame, SamplePattern::RAMP, 7), -1);

    const AudioFrame& self = target;
    target = self;
    EXPECT_EQ(vela::test::firstMismatch(target.frame, SamplePattern::RAMP, 7), -1);
}

// A move hands the AVFrame over without touching the samples; the source is
// left empty, and destroying it, copying into it or moving into it again is
// safe (ASan reports a leak or a double free otherwise).
TEST(AudioFrameTest, MoveLeavesTheSourceEmpty) {
    AudioFrame source = vela::test::makeFrame(kStereoPlanar, 509, 77, SamplePattern::RAMP, 3);
    source.metadata["StreamTitle"] = "a title";
    const AVFrame* const avFrame = source.frame;

    AudioFrame moved(std::move(source));
    EXPECT_EQ(moved.frame, avFrame);
    EXPECT_EQ(moved.metadata.at("StreamTitle"), "a title");
    EXPECT_EQ(source.frame, nullptr);
    EXPECT_TRUE(source.metadata.empty());

    AudioFrame target = vela::test::makeFrame(kStereoPlanar, 32, 1, SamplePattern::SILENCE);
    target.metadata["old"] = "x";
    target = std::move(moved);
    EXPECT_EQ(target.frame, avFrame);
    EXPECT_EQ(target.metadata.size(), 1u);
    EXPECT_EQ(moved.frame, nullptr);
    EXPECT_TRUE(moved.metadata.empty());

    source = target;
    EXPECT_EQ(source.frame->data[0], target.frame->data[0]);
    moved = std::move(source);
    EXPECT_EQ(source.frame, nullptr);
    EXPECT_EQ(moved.frame->pts, 77);
    EXPECT_EQ(vela::test::firstMismatch(moved.frame, SamplePattern::RAMP, 3), -1);

    AudioFrame& self = moved;
    moved = std::move(self);
    EXPECT_EQ(vela::test::firstMismatch(moved.frame, SamplePattern::RAMP, 3), -1);
}

} // namespace
