// ctest-labels: portable
#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/AudioFrameDumper.h"
#include "audio/FrameCallback.h"
#include "audio/FrameInput.h"
#include "audio/FrameInspector.h"
#include "audio/FrameOutput.h"
#include "audio/FrameSinkAdapter.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

#include "FrameFactory.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "TestStreamInfo.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::FrameInput;
using vela::FrameOutput;
using vela::ReturnCode;
using vela::SampleFormat;
using vela::test::LogCapture;

using Bytes = std::vector<unsigned char>;

/// Keeps a reference to every frame that reaches it.
struct KeepingSink {
    // The adapter's function captures this struct's address, so a KeepingSink must stay where it
    // is, uncopied and unmoved, for as long as frames can still reach the sink.
    KeepingSink()
        : sink(std::make_shared<vela::FrameSinkAdapter>([this](AudioFrame& frame) {
              frames.push_back(frame);
              return ReturnCode::OK;
          })) {}

    std::vector<AudioFrame> frames;
    std::shared_ptr<vela::FrameSinkAdapter> sink;
};

/// What a FrameOutput handed over.
struct OutputRecord {
    // The returned function holds a pointer to this record, so the record has to stay in place
    // while the output can still call it. bytesPerSample is read at each call and not when the
    // callback is made; it must be set before the first frame is written.
    FrameOutput::Callback callback() {
        return [this](const void* data, int samples) {
            ++calls;
            // Kept as a bare address, so that a test can tell a null pointer from an empty buffer;
            // it must not be read through after the call.
            lastData = data;
            counts.push_back(samples);
            const auto* bytes = static_cast<const unsigned char*>(data);
            // The count is per channel, so the byte length needs the size across all channels: 480
            // samples of stereo S16I are 480 * 4 = 1920 bytes. Appending makes successive calls
            // form one continuous stream that can be compared with what was sent.
            received.insert(received.end(), bytes, bytes + samples * bytesPerSample);
        };
    }

    int bytesPerSample = 0; // all channels of one sample
    int calls = 0;
    const void* lastData = nullptr;
    std::vector<int> counts;
    Bytes received;
};

// Builds repeatable test data: the standard fixes the output of mt19937 for a given seed, so a
// failing run can be repeated with the same bytes. The cast keeps the low eight bits of each
// generated value.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(generator());
    }
    return bytes;
}

// Copies the first count samples of one plane into a vector for comparison. The frame must hold
// 16-bit samples and the plane at least count of them; neither is checked.
std::vector<std::int16_t> plane16(const AVFrame* frame, int plane, int count) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(frame->data[plane]);
    return std::vector<std::int16_t>(samples, samples + count);
}

// Sends bytes through a FrameInput wired straight to a FrameOutput of the same format and expects
// them back unchanged. For planar formats the data is split and interleaved again on the way. Two
// errors that cancel each other would go unnoticed here, which is why the split and the
// interleaving each have a test of their own below.
TEST(FrameInputOutputTest, EveryFormatComesBackBitIdentical) {
    const std::vector<FrameFormat> formats = {
        FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000),
        FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000),
        FrameFormat(ChannelLayout::MONO, SampleFormat::S16P, 44100),
        FrameFormat(ChannelLayout::STEREO, SampleFormat::S16P, 44100),
        FrameFormat(ChannelLayout::STEREO, SampleFormat::FLTP, 48000), // random bits: NaNs, denormals, -0
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.toString());
        OutputRecord record;
        // Channels times bytes per channel sample, for example 2 * 2 = 4 for stereo S16I and 2 * 4
        // = 8 for stereo FLTP.
        record.bytesPerSample = format.numChannels() * format.sampleSize();
        FrameInput input(format);
        input.setFrameSink(std::make_shared<FrameOutput>(format, record.callback()));
        Bytes sent;
        // The sizes first shrink and then grow beyond the first one, so a conversion buffer still
        // sized for an earlier call would show up as wrong data.
        for (int samples : {480, 1, 1031}) {
            const Bytes chunk =
                randomBytes(static_cast<std::size_t>(samples * record.bytesPerSample), static_cast<unsigned>(samples));
            ASSERT_EQ(input.deliverFrame(chunk.data(), samples), ReturnCode::OK);
            sent.insert(sent.end(), chunk.begin(), chunk.end());
        }
        // Each delivery must arrive as one callback with its own sample count, neither merged with
        // its neighbours nor cut up.
        EXPECT_EQ(record.counts, (std::vector<int>{480, 1, 1031}));
        // Comparing bytes instead of floats matters for FLTP: a NaN is unequal to itself as a
        // float, but its bits can still be checked for an exact match.
        EXPECT_TRUE(record.received == sent);
    }
}

// Checks the input side alone. Left values are positive and right values negative, so swapped
// channels or a wrong stride are visible at once: 10, -20, 11, -21, 12, -22 must become 10, 11, 12
// and -20, -21, -22.
TEST(FrameInputOutputTest, InputSplitsInterleavedSamplesIntoPlanes) {
    const std::vector<std::int16_t> interleaved = {10, -20, 11, -21, 12, -22};
    KeepingSink keep;
    FrameInput input(FrameFormat(ChannelLayout::STEREO, SampleFormat::S16P, 48000));
    input.setFrameSink(keep.sink);
    // The count is per channel: the six values in the buffer make three stereo samples.
    ASSERT_EQ(input.deliverFrame(interleaved.data(), 3), ReturnCode::OK);
    ASSERT_EQ(keep.frames.size(), 1u);
    const AVFrame* frame = keep.frames[0].frame;
    EXPECT_EQ(plane16(frame, 0, 3), (std::vector<std::int16_t>{10, 11, 12}));
    EXPECT_EQ(plane16(frame, 1, 3), (std::vector<std::int16_t>{-20, -21, -22}));
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16P);
    EXPECT_EQ(frame->sample_rate, 48000);
    // In FFmpeg's channel masks, 0x3 is front left (0x1) plus front right (0x2), which is plain
    // stereo.
    EXPECT_EQ(vela::compat::frameLayoutMask(frame), 0x3u);
    EXPECT_TRUE(keep.frames[0].metadata.empty());
}

// S32I is checked at the frame itself because FrameOutput refuses that format, so it cannot take
// part in the round trip above. The format is packed, which puts the samples of both channels in
// data[0].
TEST(FrameInputOutputTest, S32InputIsCopiedAsItIs) {
    for (ChannelLayout layout : {ChannelLayout::MONO, ChannelLayout::STEREO}) {
        const FrameFormat format(layout, SampleFormat::S32I, 48000);
        KeepingSink keep;
        FrameInput input(format);
        input.setFrameSink(keep.sink);
        // 100 samples of 4 bytes per channel: 400 bytes for mono and 800 for stereo.
        const Bytes bytes = randomBytes(static_cast<std::size_t>(100 * format.numChannels() * 4), 7);
        ASSERT_EQ(input.deliverFrame(bytes.data(), 100), ReturnCode::OK);
        ASSERT_EQ(keep.frames.size(), 1u);
        EXPECT_EQ(keep.frames[0].frame->format, AV_SAMPLE_FMT_S32);
        EXPECT_EQ(std::memcmp(keep.frames[0].frame->data[0], bytes.data(), bytes.size()), 0);
    }
}

// The pts of a frame is the running sample count after that frame, so it marks the end of the
// frame and not its start: 0 + 480 = 480, then 480 + 960 = 1440. The refused calls sit between the
// two good ones, where a wrongly counted sample would shift the second pts.
TEST(FrameInputOutputTest, PtsCountTheSamplesDeliveredAndRefusedCallsCountNothing) {
    KeepingSink keep;
    FrameInput input(FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000));
    input.setFrameSink(keep.sink);
    // Large enough for the biggest delivery, 960 samples of two channels; the smaller delivery
    // reads just the beginning.
    const std::vector<std::int16_t> buffer(2 * 960, 1);

    ASSERT_EQ(input.deliverFrame(buffer.data(), 480), ReturnCode::OK);
    // Each pair has one bad argument and one good one, so the null pointer, the zero count and the
    // negative count must each be refused on their own.
    for (const auto& refused :
         std::vector<std::pair<const void*, int>>{{nullptr, 100}, {buffer.data(), 0}, {buffer.data(), -5}}) {
        EXPECT_EQ(input.deliverFrame(refused.first, refused.second), ReturnCode::E_BADVAL) << refused.second;
    }
    EXPECT_EQ(input.getcurrentFrameCount(), 480);
    ASSERT_EQ(input.deliverFrame(buffer.data(), 960), ReturnCode::OK);

    ASSERT_EQ(keep.frames.size(), 2u);
    EXPECT_EQ(keep.frames[0].frame->pts, 480);
    EXPECT_EQ(keep.frames[1].frame->pts, 1440);
    EXPECT_EQ(keep.frames[1].frame->nb_samples, 960);
    EXPECT_EQ(input.getcurrentFrameCount(), 1440);
}

// A missing sink is no error: the samples are dropped but counted. The sink attached later
// therefore sees its first frame at pts 100 + 50 = 150, not at 50.
TEST(FrameInputOutputTest, WithoutSinkDeliveriesStillCount) {
    FrameInput input(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000));
    const std::vector<std::int16_t> buffer(100, 3);
    EXPECT_EQ(input.deliverFrame(buffer.data(), 100), ReturnCode::OK);
    EXPECT_EQ(input.getcurrentFrameCount(), 100);
    KeepingSink keep;
    input.setFrameSink(keep.sink);
    EXPECT_EQ(input.deliverFrame(buffer.data(), 50), ReturnCode::OK);
    ASSERT_EQ(keep.frames.size(), 1u);
    EXPECT_EQ(keep.frames[0].frame->pts, 150);
}

// The sink's refusal is handed back to the caller, yet the ten samples stay counted. The timeline
// thus follows what was delivered to the input, not what the sink accepted.
TEST(FrameInputOutputTest, StoppedSinkRefusesButTheFrameCounts) {
    KeepingSink keep;
    FrameInput input(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000));
    input.setFrameSink(keep.sink);
    // Flushing the sink directly stops it, so the next write is turned away with E_BADSTATE.
    keep.sink->flush();
    const std::vector<std::int16_t> buffer(10, 0);
    EXPECT_EQ(input.deliverFrame(buffer.data(), 10), ReturnCode::E_BADSTATE);
    EXPECT_EQ(input.getcurrentFrameCount(), 10);
}

// One format the input must reject. The log text and the exception text are separate fields
// because their wording can differ, as in the capital letter of the layout case.
struct Refusal {
    FrameFormat format;
    std::string logText;
    std::string exceptionText;
};

// The constructor itself must refuse these formats, with an error in the log as well as an
// exception. Mono FLTP is among them although stereo FLTP passes the round trip, so a sample
// format cannot be judged without its channel count.
TEST(FrameInputOutputTest, InputRefusesFormatsItCannotProduce) {
    // The FrameFormat constructor that takes layout, sample format and rate has no parameter for
    // the channel count. A stream info is used to state a contradiction: a stereo layout with one
    // channel.
    const auto oneChannelStereo =
        std::make_shared<vela::test::TestStreamInfo>(SampleFormat::S16I, ChannelLayout::STEREO, 1, 48000);
    const std::vector<Refusal> cases = {
        {FrameFormat(ChannelLayout::MONO, SampleFormat::FLTP, 48000),
         "unsupported number of channels for the given format", "unsupported number of channels for the given format"},
        {FrameFormat(oneChannelStereo), "channel layout does not match number of channels",
         "Channel layout does not match number of channels"},
        {FrameFormat(ChannelLayout::STEREO, SampleFormat::NONE, 48000), "unsupported frame format ''",
         "Unsupported frame format"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // A try block instead of EXPECT_THROW, because the message is compared too. ADD_FAILURE
        // records the failure without leaving the loop, so the remaining cases still run.
        try {
            FrameInput input(c.format);
            ADD_FAILURE() << "accepted " << c.format.toString();
        } catch (const vela::InvalidArgumentsException& e) {
            EXPECT_EQ(std::string(e.what()), c.exceptionText);
        }
        EXPECT_EQ(log.count(c.logText, Poco::Message::PRIO_ERROR), 1) << log.dump();
    }
}

// Two refusals at construction with different exception types: S32I is unsupported, while a layout
// that contradicts the channel count is an invalid argument. S32I is refused on this side only;
// FrameInput takes it.
TEST(FrameInputOutputTest, OutputRefusesFormatsItCannotHandOut) {
    LogCapture log;
    try {
        FrameOutput output(FrameFormat(ChannelLayout::STEREO, SampleFormat::S32I, 48000), [](const void*, int) {});
        ADD_FAILURE() << "S32I accepted";
    } catch (const vela::UnsupportedException& e) {
        // rfind with start position 0 can match at the very beginning or not at all, which makes
        // this a test for a prefix. The rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("unsupported frame format:\n    sampleFormat : S32I", 0), 0u) << e.what();
    }
    EXPECT_EQ(log.count("unsupported frame format:\n", Poco::Message::PRIO_ERROR), 1);

    const auto oneChannelStereo =
        std::make_shared<vela::test::TestStreamInfo>(SampleFormat::S16I, ChannelLayout::STEREO, 1, 48000);
    EXPECT_THROW(FrameOutput(FrameFormat(oneChannelStereo), [](const void*, int) {}), vela::InvalidArgumentsException);
}

// The counterpart of the split test, for the output side alone: planes 1, 2, 3 and 4, 5, 6 must
// come out as 1, 4, 2, 5, 3, 6.
TEST(FrameInputOutputTest, OutputInterleavesPlanes) {
    const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16P, 48000);
    AudioFrame frame = vela::test::allocateFrame(format, 3);
    const std::int16_t left[] = {1, 2, 3};
    const std::int16_t right[] = {4, 5, 6};
    std::memcpy(frame.frame->data[0], left, sizeof(left));
    std::memcpy(frame.frame->data[1], right, sizeof(right));
    std::vector<std::int16_t> received;
    int count = 0;
    FrameOutput output(format, [&](const void* data, int samples) {
        count = samples;
        const auto* s = static_cast<const std::int16_t*>(data);
        // samples counts per channel, so the interleaved buffer holds twice as many values: 2 * 3
        // = 6.
        received.assign(s, s + 2 * samples);
    });
    EXPECT_EQ(output.writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(received, (std::vector<std::int16_t>{1, 4, 2, 5, 3, 6}));
}

// These refusals happen at the write, after a constructor that succeeded. The first two cases
// differ from the configured format in rate or channels. In the third, output and frame agree, but
// mono FLTP cannot be handed out; unlike S32I, it is detected with the first frame.
TEST(FrameInputOutputTest, OutputRefusesFramesItWasNotBuiltFor) {
    struct Case {
        FrameFormat outputFormat;
        FrameFormat frameFormat;
        std::string logText;
    };
    const std::vector<Case> cases = {
        {FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000),
         FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100),
         "frame format does not match the format configured"},
        {FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000),
         FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000),
         "frame format does not match the format configured"},
        {FrameFormat(ChannelLayout::MONO, SampleFormat::FLTP, 48000),
         FrameFormat(ChannelLayout::MONO, SampleFormat::FLTP, 48000),
         "unsupported number of channels for the given format"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        int calls = 0;
        FrameOutput output(c.outputFormat, [&](const void*, int) { ++calls; });
        AudioFrame frame = vela::test::makeFrame(c.frameFormat, 64);
        EXPECT_EQ(output.writeFrame(frame), ReturnCode::E_BADVAL);
        // A refused frame must not reach the callback, not even with an empty buffer.
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(log.count(c.logText, Poco::Message::PRIO_ERROR), 1) << log.dump();
    }
}

// An empty frame with the right format is not an error: the callback runs once, with a null
// pointer and a count of 0. Callbacks must therefore cope with null data.
TEST(FrameInputOutputTest, OutputHandsAnEmptyFrameOverAsNothing) {
    const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    AudioFrame frame;
    // The fields are filled in by hand because no sample buffer is wanted. Format, rate and layout
    // have to match the output, or the frame would be refused as in the test above.
    frame.frame->format = AV_SAMPLE_FMT_S16;
    frame.frame->sample_rate = 48000;
    frame.frame->nb_samples = 0;
    vela::compat::setFrameLayout(frame.frame, 0x3);
    OutputRecord record;
    record.lastData = &record; // must be replaced by the call
    FrameOutput output(format, record.callback());
    EXPECT_EQ(output.writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.lastData, nullptr);
    EXPECT_EQ(record.counts, (std::vector<int>{0}));
}

// An AudioFrame may carry a null AVFrame pointer. The callback and inspector stages pass such a
// frame on and return OK, while the output and the dumper, which need its contents, answer
// E_BADVAL.
TEST(FrameInputOutputTest, FrameWithoutDataIsHandledByEveryBlock) {
    vela::test::TestDirectory dir;
    struct Case {
        const char* block;
        // Builds the block under test on top of the given sink. Blocks that end the chain ignore
        // the argument.
        std::function<std::shared_ptr<vela::FrameSink>(const std::shared_ptr<vela::FrameSink>& below)> make;
        ReturnCode expected;
        bool passesOn;
    };
    int functionCalls = 0;
    const std::vector<Case> cases = {
        {"callback",
         [&](const std::shared_ptr<vela::FrameSink>& below) {
             auto stage = std::make_shared<vela::FrameCallback>();
             stage->setCallbackFunction([&](unsigned char**, unsigned, const FrameFormat&) {
                 ++functionCalls;
                 return ReturnCode::OK;
             });
             stage->setFrameSink(below);
             return stage;
         },
         ReturnCode::OK, true},
        {"inspector",
         [](const std::shared_ptr<vela::FrameSink>& below) {
             auto stage = std::make_shared<vela::FrameInspector>("inspector-test");
             stage->setFrameSink(below);
             return stage;
         },
         ReturnCode::OK, true},
        {"output",
         [](const std::shared_ptr<vela::FrameSink>&) {
             // FAIL() contains a return statement without a value, so it can be used here because
             // the callback returns void.
             return std::make_shared<FrameOutput>(FrameFormat(), [](const void*, int) { FAIL(); });
         },
         ReturnCode::E_BADVAL, false},
        {"dumper",
         [&](const std::shared_ptr<vela::FrameSink>&) {
             return std::make_shared<vela::AudioFrameDumper>(dir.file("frames.txt"));
         },
         ReturnCode::E_BADVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        int nullFrames = 0;
        auto below = std::make_shared<vela::FrameSinkAdapter>([&](AudioFrame& frame) {
            nullFrames += frame.frame == nullptr ? 1 : 0;
            return ReturnCode::OK;
        });
        auto stage = c.make(below);
        AudioFrame endOfStream;
        // av_frame_free releases the frame and also sets the pointer to null, which produces
        // exactly the frame without data that is needed.
        av_frame_free(&endOfStream.frame);
        EXPECT_EQ(stage->writeFrame(endOfStream), c.expected);
        EXPECT_EQ(nullFrames, c.passesOn ? 1 : 0);
        // Not each block has to be a source; the cast gives null for one that is not, and the
        // check is skipped. For sources, a frame without data must add no samples to the count.
        if (auto* source = dynamic_cast<vela::FrameSource*>(stage.get())) {
            EXPECT_EQ(source->getcurrentFrameCount(), 0);
        }
    }
    // The callback stage forwarded the frame without calling the user's function, which would
    // otherwise have been given no samples to work on.
    EXPECT_EQ(functionCalls, 0);
}

} // namespace
