// ctest-labels: portable
#include "FrameFactory.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace compat = vela::compat;

// Exercises the helpers that hide FFmpeg's two ways of describing channels, the older mask and
// count and the newer AVChannelLayout. The first tests write a layout to a frame, codec context or
// codec parameters and read it back through the helpers and through FFmpeg's own fields. The later
// ones hand the helpers' output to a real filter graph and a real resampler, so a value that
// merely looks right but is ignored by FFmpeg still fails.
TEST(ChannelLayoutCompatTest, FrameLayoutIsWrittenAndReadBack) {
    AVFrame* frame = av_frame_alloc();
    compat::setFrameLayout(frame, 0x3);
    EXPECT_EQ(frame->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(frame->ch_layout.nb_channels, 2);
    EXPECT_EQ(compat::frameLayoutMask(frame), 0x3u);
    EXPECT_EQ(compat::frameChannels(frame), 2);

    // A layout without a mask: channels only.
    compat::setFrameLayout(frame, 0, 6);
    // With mask 0 the explicit count is the sole information, so the order is unspecified and the
    // count of 6 must survive while the mask reads as 0.
    EXPECT_EQ(frame->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(compat::frameLayoutMask(frame), 0u);
    EXPECT_EQ(compat::frameChannels(frame), 6);
    av_frame_free(&frame);

    // Nothing set at all.
    AVFrame* empty = av_frame_alloc();
    // A newly allocated frame must read as zero for both values rather than as some default
    // layout.
    EXPECT_EQ(compat::frameLayoutMask(empty), 0u);
    EXPECT_EQ(compat::frameChannels(empty), 0);
    av_frame_free(&empty);
}

// Old-style code fills only the deprecated fields; reach them through the
// context's options so this test needs no deprecated declaration.
TEST(ChannelLayoutCompatTest, CodecContextFallsBackToOldFieldsAndWritesBoth) {
    // Allocating without a codec still gives a context with the generic options, which is what the
    // option calls below need.
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    ASSERT_GE(av_opt_set_int(context, "channel_layout", 0x4, 0), 0);
    ASSERT_GE(av_opt_set_int(context, "ac", 1, 0), 0);
    // Proves the new field is still empty, so the two reads that follow can get 0x4 and 1 only
    // from the old fields.
    EXPECT_EQ(context->ch_layout.nb_channels, 0);
    EXPECT_EQ(compat::codecContextLayoutMask(context), 0x4u);
    EXPECT_EQ(compat::codecContextChannels(context), 1);

    // The setter gets only a mask; the channel count is derived from it, 0x3 having two bits and
    // so giving 2. The old fields still hold 0x4 and 1 here, so stale values would show.
    compat::setCodecContextLayout(context, 0x3);
    std::int64_t oldMask = 0;
    std::int64_t oldChannels = 0;
    ASSERT_GE(av_opt_get_int(context, "channel_layout", 0, &oldMask), 0);
    ASSERT_GE(av_opt_get_int(context, "ac", 0, &oldChannels), 0);
    EXPECT_EQ(oldMask, 0x3);
    EXPECT_EQ(oldChannels, 2);
    EXPECT_EQ(context->ch_layout.u.mask, 0x3u);
    EXPECT_EQ(compat::codecContextLayoutMask(context), 0x3u);
    avcodec_free_context(&context);

    // Codec parameters have their own pair of readers; FFmpeg's default layout for one channel is
    // mono, mask 0x4.
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    av_channel_layout_default(&parameters->ch_layout, 1);
    EXPECT_EQ(compat::codecParametersLayoutMask(parameters), 0x4u);
    EXPECT_EQ(compat::codecParametersChannels(parameters), 1);
    avcodec_parameters_free(&parameters);
}

// Channel count to mask, and mask to name, are checked from the same row, so the two mappings must
// agree with each other.
TEST(ChannelLayoutCompatTest, DefaultLayoutsAndNames) {
    struct Case {
        int channels;
        std::uint64_t mask;
        const char* name;
    };
    const Case cases[] = {
        {1, 0x4, "mono"}, {2, 0x3, "stereo"}, {6, 0x3f, "5.1"}, // the classic table, not 5.1(side)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        EXPECT_EQ(compat::defaultLayout(c.channels), c.mask);
        EXPECT_EQ(compat::layoutName(c.mask), c.name);
    }
    // Zero channels has no default layout and gives an empty mask.
    EXPECT_EQ(compat::defaultLayout(0), 0u);
    EXPECT_EQ(compat::abufferLayoutText(0x3), "0x3");
}

// The text must configure abuffer to the very layout it names.
TEST(ChannelLayoutCompatTest, AbufferTakesTheLayoutText) {
    for (std::uint64_t mask : {std::uint64_t{0x4}, std::uint64_t{0x3}, std::uint64_t{0x3f}}) {
        SCOPED_TRACE(mask);
        AVFilterGraph* graph = avfilter_graph_alloc();
        AVFilterContext* source = nullptr;
        AVFilterContext* sink = nullptr;
        const std::string args = "sample_rate=48000:sample_fmt=s16:channel_layout=" + compat::abufferLayoutText(mask);
        ASSERT_GE(
            avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args.c_str(), nullptr, graph),
            0);
        ASSERT_GE(
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph),
            0);
        ASSERT_GE(avfilter_link(source, 0, sink, 0), 0);
        // Formats are negotiated here, so the sink's layout can be read only after this call
        // succeeds.
        ASSERT_GE(avfilter_graph_config(graph, nullptr), 0);
        // Must start zeroed, since FFmpeg may release what the structure held before copying a
        // layout into it.
        AVChannelLayout layout{};
        ASSERT_GE(av_buffersink_get_ch_layout(sink, &layout), 0);
        EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_NATIVE);
        EXPECT_EQ(layout.u.mask, mask);
        av_channel_layout_uninit(&layout);
        // Also frees the source and sink contexts, which belong to the graph.
        avfilter_graph_free(&graph);
    }
}

// Stereo with an inverted right channel mixes down to silence only when the
// resampler took both layouts.
TEST(ChannelLayoutCompatTest, SwrLayoutsTakeEffect) {
    SwrContext* swr = swr_alloc();
    ASSERT_NE(swr, nullptr);
    // Both layouts, like the rates and formats below, must be set before swr_init, which builds
    // the conversion from them.
    ASSERT_GE(compat::setSwrInputLayout(swr, 0x3), 0);
    ASSERT_GE(compat::setSwrOutputLayout(swr, 0x4), 0);
    av_opt_set_int(swr, "in_sample_rate", 48000, 0);
    av_opt_set_int(swr, "out_sample_rate", 48000, 0);
    av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    ASSERT_GE(swr_init(swr), 0);

    const vela::FrameFormat stereo(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
    const auto input = vela::test::makeFrame(stereo, 256, 0, vela::test::SamplePattern::INVERTED_RIGHT, 100);
    std::int16_t output[512]; // room for stereo, should the layouts be ignored
    auto* out = reinterpret_cast<std::uint8_t*>(output);
    // Interleaved samples use a single plane, so one output pointer is enough.
    const int converted =
        swr_convert(swr, &out, 256, const_cast<const std::uint8_t**>(input.frame->extended_data), 256);
    // Input and output rates are equal, so nothing is held back for resampling and 256 samples in
    // give 256 out.
    ASSERT_EQ(converted, 256);
    for (int i = 0; i < converted; ++i) {
        // Left x and right -x cancel in the mono mix whatever gain is used; the tolerance of 1
        // leaves room for rounding.
        ASSERT_LE(std::abs(output[i]), 1) << i;
    }
    swr_free(&swr);
}

} // namespace
