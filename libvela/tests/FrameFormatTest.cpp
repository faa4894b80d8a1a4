// ctest-labels: portable
#include "Exception.h"
#include "FrameFactory.h"
#include "FrameFormat.h"
#include "TestStreamInfo.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <typeindex>

namespace {

using vela::ChannelId;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::SampleFormat;

// A bare frame description without buffers.
struct BareFrame {
    // A mask of 0 leaves only the channel count to describe the layout. With a mask present the
    // count may be 0, as one of the cases below does it.
    BareFrame(AVSampleFormat format, int rate, std::uint64_t mask, int channels) : frame(av_frame_alloc()) {
        frame->format = format;
        frame->sample_rate = rate;
        vela::compat::setFrameLayout(frame, mask, channels);
    }
    ~BareFrame() { av_frame_free(&frame); }
    AVFrame* frame;
};

TEST(FrameFormatTest, SampleFormatTable) {
    struct Case {
        SampleFormat format;
        const char* name;
        AVSampleFormat av;
        int size;
        bool planar;
    };
    // Each row is checked in both directions, to FFmpeg's format and back. The size is in bytes
    // for one sample of one channel, so planar and interleaved S16 both give 2. NONE has size 0
    // but can still be put into a format without an exception.
    const Case cases[] = {
        {SampleFormat::NONE, "NONE", AV_SAMPLE_FMT_NONE, 0, false},
        {SampleFormat::S16I, "S16I", AV_SAMPLE_FMT_S16, 2, false},
        {SampleFormat::S16P, "S16P", AV_SAMPLE_FMT_S16P, 2, true},
        {SampleFormat::FLTP, "FLTP", AV_SAMPLE_FMT_FLTP, 4, true},
        {SampleFormat::S32I, "S32I", AV_SAMPLE_FMT_S32, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vela::getSampleFormatName(c.format), c.name);
        EXPECT_EQ(vela::toAv(c.format), c.av);
        EXPECT_EQ(vela::fromAv(c.av), c.format);
        const FrameFormat format(ChannelLayout::MONO, c.format, 48000);
        EXPECT_EQ(format.sampleFormat(), c.format);
        EXPECT_EQ(format.avSampleFormat(), c.av);
        EXPECT_EQ(format.sampleSize(), c.size);
        EXPECT_EQ(format.isPlanar(), c.planar);
    }
    // Asking for the name of an unknown value yields a placeholder and does not throw, so the
    // refusal messages can be built from it.
    EXPECT_EQ(vela::getSampleFormatName(static_cast<SampleFormat>(5)), "????");
}

TEST(FrameFormatTest, ChannelLayoutTable) {
    struct Case {
        ChannelLayout layout;
        const char* name;
        std::uint64_t mask;
        int channels;
    };
    // The masks are FFmpeg's channel bits: 0x4 is front centre, 0x3 is front left and front right
    // together. Mono is therefore not a left channel on its own.
    const Case cases[] = {
        {ChannelLayout::MONO, "MONO", 0x4, 1},
        {ChannelLayout::STEREO, "STEREO", 0x3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vela::getChannelLayoutName(c.layout), c.name);
        EXPECT_EQ(vela::toAv(c.layout), c.mask);
        // The cast makes the argument the type of a layout mask, as fromAv also takes sample
        // formats.
        EXPECT_EQ(vela::fromAv(static_cast<unsigned long long>(c.mask)), c.layout);
        EXPECT_EQ(vela::getNumChannels(c.layout), c.channels);
        EXPECT_EQ(vela::guessChannelLayout(c.channels), c.layout);
        const FrameFormat format(c.layout, SampleFormat::S16I, 8000);
        EXPECT_EQ(format.channelLayout(), c.layout);
        EXPECT_EQ(format.avChannelLayout(), c.mask);
        EXPECT_EQ(format.numChannels(), c.channels);
    }
    EXPECT_EQ(vela::getChannelLayoutName(static_cast<ChannelLayout>(2)), "????");
}

// Each row holds a call that must throw, with the exact class and message expected. The call is
// wrapped in a function so that it runs inside the try block below and not while the table is
// being built.
TEST(FrameFormatTest, RefusalsThrowExactClassAndText) {
    struct Case {
        const char* what;
        std::function<void()> call;
        std::type_index type;
        std::string text;
    };
    const std::type_index unsupported = typeid(vela::UnsupportedException);
    // Unsupported values from FFmpeg are printed in hexadecimal: AV_SAMPLE_FMT_S64 is 10 and
    // appears as a, 1 << 40 as a 1 with ten zeros. Channel counts are printed in decimal. Zero and
    // negative counts are invalid arguments, while 3 is a valid count with no layout here and so
    // is unsupported. Where layout 9 meets rate 1 both are wrong, and the message shows that the
    // layout is checked first.
    const Case cases[] = {
        {"toAv(sample format 7)", [] { vela::toAv(static_cast<SampleFormat>(7)); }, unsupported,
         "Unsupported sample format: ????"},
        {"toAv(layout 5)", [] { vela::toAv(static_cast<ChannelLayout>(5)); }, unsupported,
         "Unsupported channel layout:????"},
        {"getNumChannels(layout 2)", [] { vela::getNumChannels(static_cast<ChannelLayout>(2)); }, unsupported,
         "Unsupported channel layout:????"},
        {"fromAv(FLT)", [] { vela::fromAv(AV_SAMPLE_FMT_FLT); }, unsupported, "unsupported sample format: 3"},
        {"fromAv(S64)", [] { vela::fromAv(AV_SAMPLE_FMT_S64); }, unsupported, "unsupported sample format: a"},
        {"fromAv(0x3f)", [] { vela::fromAv(0x3fULL); }, unsupported, "unsupported layout: 3f"},
        {"fromAv(1 << 40)", [] { vela::fromAv(1ULL << 40); }, unsupported, "unsupported layout: 10000000000"},
        {"fromAv(0)", [] { vela::fromAv(0ULL); }, unsupported, "unsupported layout: 0"},
        {"guessChannelLayout(0)", [] { vela::guessChannelLayout(0); }, typeid(vela::InvalidArgumentsException),
         "invalid channels: 0"},
        {"guessChannelLayout(-2)", [] { vela::guessChannelLayout(-2); }, typeid(vela::InvalidArgumentsException),
         "invalid channels: -2"},
        {"guessChannelLayout(3)", [] { vela::guessChannelLayout(3); }, unsupported, "unknown layout for 3 channels"},
        {"MONO/FLTP/11025", [] { FrameFormat(ChannelLayout::MONO, SampleFormat::FLTP, 11025); }, unsupported,
         "Unsupported sample rate"},
        {"STEREO/S16I/0", [] { FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 0); }, unsupported,
         "Unsupported sample rate"},
        {"layout 9 before the rate", [] { FrameFormat(static_cast<ChannelLayout>(9), SampleFormat::S16I, 1); },
         unsupported, "Unsupported channel layout:????"},
        {"frame: 6 channels, no mask",
         [] {
             // Without a mask, six channels fall back to FFmpeg's default layout for that count.
             // Its six bits make 0x3f, which is neither mono nor stereo.
             BareFrame bare(AV_SAMPLE_FMT_S16, 48000, 0, 6);
             FrameFormat{bare.frame};
         },
         unsupported, "unsupported layout: 3f"},
        {"frame: FLT",
         [] {
             // The stereo mask is acceptable, so only the interleaved float format can cause the
             // refusal.
             BareFrame bare(AV_SAMPLE_FMT_FLT, 48000, 0x3, 2);
             FrameFormat{bare.frame};
         },
         unsupported, "unsupported sample format: 3"},
        {"stream: sample format 6",
         [] {
             FrameFormat(std::make_shared<const vela::test::TestStreamInfo>(static_cast<SampleFormat>(6),
                                                                            ChannelLayout::STEREO, 2, 48000));
         },
         unsupported, "Unsupported sample format: ????"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            // Reached only if the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const vela::Exception& e) {
            // The handler catches by base reference, so typeid gives the class actually thrown. A
            // class derived from the expected one would fail, although a plain catch would accept
            // it.
            EXPECT_EQ(std::type_index(typeid(e)), c.type) << typeid(e).name();
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST(FrameFormatTest, ConstructorsAndEquality) {
    const FrameFormat defaults;
    EXPECT_TRUE(defaults == FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100));
    EXPECT_EQ(defaults.avChannelLayout(), 0x3u);
    EXPECT_EQ(defaults.avSampleFormat(), AV_SAMPLE_FMT_S16);
    // These three differ from the defaults in one property each: rate, layout, then sample format.
    // Equality that ignored any of them would be caught.
    EXPECT_FALSE(defaults == FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000));
    EXPECT_FALSE(defaults == FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 44100));
    EXPECT_FALSE(defaults == FrameFormat(ChannelLayout::STEREO, SampleFormat::S16P, 44100));

    // The constructor taking three values accepts these rates and refuses others, such as 11025 in
    // the table of refusals above.
    for (int rate : {8000, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        EXPECT_EQ(FrameFormat(ChannelLayout::STEREO, SampleFormat::FLTP, rate).sampleRate(), rate);
    }

    // Frames take any rate; a frame without a mask gets the default layout of
    // its channel count.
    {
        // The channel count is 0 here, so mono can only come from the mask. The rate is one that
        // the three-value constructor turns down.
        BareFrame bare(AV_SAMPLE_FMT_FLTP, 11025, 0x4, 0);
        const FrameFormat format(bare.frame);
        EXPECT_EQ(format.sampleRate(), 11025);
        EXPECT_EQ(format.channelLayout(), ChannelLayout::MONO);
        EXPECT_TRUE(format.isPlanar());
    }
    {
        BareFrame bare(AV_SAMPLE_FMT_S16, 44100, 0, 2);
        EXPECT_TRUE(FrameFormat(bare.frame) == defaults);
    }
    const auto frame = vela::test::makeFrame(FrameFormat(ChannelLayout::MONO, SampleFormat::S32I, 16000), 8);
    EXPECT_TRUE(FrameFormat(frame.frame) == FrameFormat(ChannelLayout::MONO, SampleFormat::S32I, 16000));

    // Codec contexts likewise.
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    context->sample_fmt = AV_SAMPLE_FMT_S16P;
    context->sample_rate = 96000;
    // No mask but one channel, so the default layout has to be worked out as it is for frames.
    vela::compat::setCodecContextLayout(context, 0, 1);
    const FrameFormat fromContext(context);
    // The context is freed before the checks, so the format must have copied what it needs and
    // keep no pointer to it.
    avcodec_free_context(&context);
    EXPECT_EQ(fromContext.channelLayout(), ChannelLayout::MONO);
    EXPECT_EQ(fromContext.sampleFormat(), SampleFormat::S16P);
    EXPECT_EQ(fromContext.sampleRate(), 96000);

    // A stream description's channel count is taken as reported: STEREO with
    // one channel is not STEREO with two.
    using vela::test::TestStreamInfo;
    const FrameFormat oneChannel(
        std::make_shared<const TestStreamInfo>(SampleFormat::S16I, ChannelLayout::STEREO, 1, 44100));
    const FrameFormat twoChannels(
        std::make_shared<const TestStreamInfo>(SampleFormat::S16I, ChannelLayout::STEREO, 2, 44100));
    EXPECT_EQ(oneChannel.numChannels(), 1);
    // Layout, sample format and rate are the same in both, so the channel count alone has to make
    // them unequal.
    EXPECT_FALSE(oneChannel == twoChannels);
    EXPECT_TRUE(twoChannels == defaults);
    // Stream descriptions, like frames and codec contexts, are not held to the list of rates.
    EXPECT_EQ(FrameFormat(std::make_shared<const TestStreamInfo>(SampleFormat::FLTP, ChannelLayout::MONO, 1, 11025))
                  .sampleRate(),
              11025);
}

TEST(FrameFormatTest, IndexOf) {
    const FrameFormat mono(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    const FrameFormat stereo(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    struct Case {
        ChannelId channel;
        int mono;
        int stereo;
    };
    // An index is the position of a channel within the layout. Mono consists of front centre, so
    // neither left nor right is found in it and both give -1. ALL and NONE do not name one single
    // channel and give -1 in either layout.
    const Case cases[] = {
        {ChannelId::FRONT_LEFT, -1, 0},
        {ChannelId::FRONT_RIGHT, -1, 1},
        {ChannelId::ALL, -1, -1},
        {ChannelId::NONE, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.channel));
        EXPECT_EQ(mono.indexOf(c.channel), c.mono);
        EXPECT_EQ(stereo.indexOf(c.channel), c.stereo);
    }
}

TEST(FrameFormatTest, ToStringIsExact) {
    // The comparison covers the indentation, the padding before each colon and the newline that
    // ends the last line as well.
    EXPECT_EQ(FrameFormat(ChannelLayout::MONO, SampleFormat::FLTP, 22050).toString(), "    sampleFormat : FLTP\n"
                                                                                      "    numChannels  : 1\n"
                                                                                      "    chLayout     : MONO\n"
                                                                                      "    sampleRate   : 22050\n");
}

} // namespace
