// ctest-labels: portable
#include "AudioSignal.h"
#include "FrameCapture.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/ChannelsSplit.h"
#include "audio/ChannelsSplitImpl.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/Rational.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::ChannelId;
using vela::ChannelLayout;
using vela::ChannelsSplit;
using vela::FrameFormat;
using vela::Rational;
using vela::ReturnCode;
using vela::SampleFormat;
using namespace vela::test;

// Tests splitting a stereo stream into one mono stream per channel. Most tests build a splitter
// with the format and time base below, attach sinks by channel id, push frames through writeFrame,
// then compare what the sinks received with the same channel picked out of the input by hand. The
// rest cover selectors that match no channel, a sink that refuses frames, the end of the stream
// and input the splitter must reject.
const FrameFormat kStereo(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
// One tick is one sample at 48 kHz, so sample positions can serve directly as timestamps.
const Rational kTimeBase(1, 48000);
constexpr int kFrame = 1024;

// lr.wav: left 440 Hz, right 1000 Hz, 2 s at 48 kHz, as interleaved samples.
const std::vector<std::int16_t>& leftRight() {
    // Built on the first call and shared afterwards, so FFmpeg runs once per process. The decode
    // happens inside the lambda, while the temporary directory is still in scope.
    static const std::vector<std::int16_t> samples = [] {
        TempDir dir;
        const std::string wav = dir.path("lr.wav");
        // amerge takes its inputs in order, so the 440 Hz source becomes the left channel and the
        // 1000 Hz source the right.
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000:duration=2", "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]",
                "-map", "[a]", "-c:a", "pcm_s16le", wav});
        return referenceDecode(wav);
    }();
    return samples;
}

// Picks one channel out of two-channel interleaved data: c is 0 for left or 1 for right, and the
// step of 2 is fixed, so other channel counts would give wrong samples.
std::vector<std::int16_t> channel(const std::vector<std::int16_t>& interleaved, int c) {
    std::vector<std::int16_t> out;
    for (std::size_t i = static_cast<std::size_t>(c); i < interleaved.size(); i += 2) {
        out.push_back(interleaved[i]);
    }
    return out;
}

// Writes lr.wav in frames of `frameSize`, each with metadata "n"; every result must be `expected`.
void writeAll(vela::FrameSink& split, int frameSize, const ReturnCode& expected) {
    const auto& input = leftRight();
    // The vector holds two values per sample position; two seconds make 96000 positions.
    const std::int64_t total = static_cast<std::int64_t>(input.size()) / 2;
    int n = 0;
    for (std::int64_t first = 0; first < total; first += frameSize, ++n) {
        // The last frame may be short: with 1024 per frame, 93 full frames cover 95232 positions
        // and the 94th carries the remaining 768.
        const int count = static_cast<int>(std::min<std::int64_t>(frameSize, total - first));
        AudioFrame frame = makeFrameFrom(kStereo, input, first, count, first);
        frame.metadata["n"] = std::to_string(n);
        // A failing ASSERT leaves only this helper; the calling test carries on and may report
        // follow-up failures.
        ASSERT_EQ(expected, split.writeFrame(frame)) << "write " << n;
    }
}

TEST(ChannelsSplitTest, EachChannelSinkGetsItsMonoChannel) {
    FrameCapture left;
    FrameCapture right;
    auto split = std::make_shared<ChannelsSplit>(kStereo, kTimeBase);
    split->setFrameSink(left.sink(), ChannelId::FRONT_LEFT);
    split->setFrameSink(right.sink(), ChannelId::FRONT_RIGHT);
    writeAll(*split, kFrame, ReturnCode::OK);

    const auto& input = leftRight();
    // Exact equality over the whole signal: the split may not resample, rescale, drop or pad
    // anything, and the short last frame must come through too.
    EXPECT_EQ(channel(input, 1), right.samples());
    EXPECT_EQ(channel(input, 0), left.samples());
    // A quarter second is enough for the peak and keeps the scan short.
    const auto quarter = [](std::vector<std::int16_t> v) {
        // 12000 samples are 0.25 s at 48 kHz; the input must be at least that long or the end
        // iterator would run past the data.
        return std::vector<std::int16_t>(v.begin(), v.begin() + 12000);
    };
    EXPECT_NEAR(1000.0, peakFrequency(quarter(right.samples()), 1, 48000), 15.0);
    EXPECT_NEAR(440.0, peakFrequency(quarter(left.samples()), 1, 48000), 15.0);
    // Frames come out as they went in: each carries its input frame's map.
    const auto frames = right.frames();
    ASSERT_FALSE(frames.empty());
    // The number written as "n" must equal the output index, which shows that frames are neither
    // merged, split nor reordered.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(std::to_string(i), frames[i].metadata.at("n"));
    }
    left.releaseAll();
    right.releaseAll();
}

// ALL and NONE are valid ids but name no single output, so they give a default-constructed format,
// and a sink attached under them receives nothing. The same holds for a sink under an unknown id.
TEST(ChannelsSplitTest, ChannelFormatsAndSelectorsThatMatchNothing) {
    LogCapture logs;
    auto split = std::make_shared<ChannelsSplit>(kStereo, kTimeBase);
    EXPECT_TRUE(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000) ==
                split->getChannelFormat(ChannelId::FRONT_LEFT));
    EXPECT_TRUE(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000) ==
                split->getChannelFormat(ChannelId::FRONT_RIGHT));
    for (ChannelId id : {ChannelId::ALL, ChannelId::NONE}) {
        EXPECT_TRUE(FrameFormat() == split->getChannelFormat(id));
    }

    auto ownSide = std::make_shared<RecordingFrameStage>("own");
    // Without an id the sink goes to the stage's own output, which the split does not feed:
    // neither frames nor the drain below may reach it.
    split->setFrameSink(ownSide); // the facade's own source side
    FrameCapture capture;
    for (ChannelId id : {ChannelId::ALL, ChannelId::NONE, static_cast<ChannelId>(7)}) {
        split->setFrameSink(capture.sink(), id);
    }
    // The single attempt with id 7 logs the failed name lookup twice; ALL and NONE have names and
    // add no such line.
    EXPECT_EQ(2, logs.count("Unable to lookup channel name for ChannelId=7")) << logs.dump();
    writeAll(*split, kFrame, ReturnCode::OK);
    split->drain(true);
    EXPECT_EQ(0, capture.sampleCount());
    EXPECT_TRUE(ownSide->frames().empty());
    EXPECT_TRUE(ownSide->callLog()->entries().empty());
    // The stage's own counter stays at 0 although writes succeeded, since the samples pass through
    // the per-channel outputs.
    EXPECT_EQ(0, split->getcurrentFrameCount());
    capture.releaseAll();
}

// Uses the implementation class directly because the test needs its outputs list. Index 0 is left
// and index 1 is right.
TEST(ChannelsSplitTest, WithoutSinksEveryOutputStillCounts) {
    auto& logger = Poco::Logger::get("channelsplit.test");
    vela::ChannelsSplitImpl split("channelsplit.test", &logger, kStereo, kTimeBase);
    ASSERT_EQ(2u, split.outputs.size());
    EXPECT_EQ("front_left", split.outputs[0]->channelName);
    EXPECT_EQ("front_right", split.outputs[1]->channelName);
    for (int i = 0; i < 10; ++i) {
        AudioFrame frame = makeFrame(kStereo, kFrame, i * kFrame);
        ASSERT_EQ(ReturnCode::OK, split.writeFrame(frame));
    }
    // The counter advances by samples per channel, not by frames: 10 writes of 1024 give 10240,
    // even with no sink attached.
    EXPECT_EQ(10 * kFrame, split.outputs[0]->frameCount);
    EXPECT_EQ(10 * kFrame, split.outputs[1]->frameCount);
}

// One stopped sink makes writeFrame report E_BADSTATE, yet the other channel must still get its
// full signal. A caller therefore cannot read that error as "nothing was delivered".
TEST(ChannelsSplitTest, ARefusingChannelStarvesNoOther) {
    LogCapture logs;
    auto split = std::make_shared<ChannelsSplit>(kStereo, kTimeBase);
    auto left = std::make_shared<RecordingFrameStage>("left");
    // Flushed before it is attached, so it refuses from the very first write.
    left->flush(); // STOPPED
    FrameCapture right;
    split->setFrameSink(left, ChannelId::FRONT_LEFT);
    split->setFrameSink(right.sink(), ChannelId::FRONT_RIGHT);

    const auto& input = leftRight();
    constexpr int kWrites = 10000;
    constexpr int kSmall = 96; // 10000 small writes cover 20 s: lr.wav over and over
    std::int64_t first = 0;
    std::vector<std::int16_t> expected;
    for (int i = 0; i < kWrites; ++i) {
        // Wraps before a read would pass the end. 96000 positions divide evenly by 96, so the
        // input restarts after 1000 writes and no tail is skipped.
        if (first + kSmall > static_cast<std::int64_t>(input.size()) / 2) {
            first = 0;
        }
        AudioFrame frame = makeFrameFrom(kStereo, input, first, kSmall, first);
        ASSERT_EQ(ReturnCode::E_BADSTATE, split->writeFrame(frame)) << "write " << i;
        // Positions are doubled because the data is interleaved; the right channel is then taken
        // from just the slice that was written.
        const auto part =
            channel(std::vector<std::int16_t>(input.begin() + first * 2, input.begin() + (first + kSmall) * 2), 1);
        expected.insert(expected.end(), part.begin(), part.end());
        first += kSmall;
    }
    // One line per refused write, with no suppression of repeats.
    EXPECT_EQ(kWrites, logs.count("error getting filtered frame"));
    EXPECT_EQ(expected, right.samples());
    right.releaseAll();
}

// Checks which stop calls travel on to the sinks, and that the splitter takes no more frames after
// any of the three. drain(false) tells the sinks nothing but still closes the input, and a second
// flush is not passed on again.
TEST(ChannelsSplitTest, DrainAndFlushReachEveryChannelSink) {
    struct Case {
        const char* name;
        std::function<void(ChannelsSplit&)> stop;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"drain(true)", [](ChannelsSplit& s) { s.drain(true); }, {"L.drain", "R.drain"}},
        {"drain(false)", [](ChannelsSplit& s) { s.drain(false); }, {}},
        {"flush twice",
         [](ChannelsSplit& s) {
             s.flush();
             s.flush();
         },
         {"L.flush", "R.flush"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sinks write into one log, so the order between them is checked as well: left before
        // right.
        auto calls = std::make_shared<CallLog>();
        auto split = std::make_shared<ChannelsSplit>(kStereo, kTimeBase);
        split->setFrameSink(std::make_shared<RecordingFrameStage>("L", calls), ChannelId::FRONT_LEFT);
        split->setFrameSink(std::make_shared<RecordingFrameStage>("R", calls), ChannelId::FRONT_RIGHT);
        c.stop(*split);
        // Compared before the write below, so the list reflects the stop call alone.
        EXPECT_EQ(c.calls, calls->entries());
        AudioFrame frame = makeFrame(kStereo, kFrame);
        EXPECT_EQ(ReturnCode::E_BADSTATE, split->writeFrame(frame));
    }
}

// Covers a format refused at construction and frames refused at write time. A refused frame must
// not disable the splitter, which the good frame at the end confirms.
TEST(ChannelsSplitTest, BadInputIsRefused) {
    try {
        ChannelsSplit mono(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000), kTimeBase);
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "mono accepted";
    } catch (const vela::UnsupportedException& e) {
        EXPECT_STREQ("failed to parse graph", e.what());
    }

    LogCapture logs;
    auto split = std::make_shared<ChannelsSplit>(kStereo, kTimeBase);
    AudioFrame mono = makeFrame(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000), kFrame);
    // A mono frame sent into a stereo splitter is turned down by the filter graph, giving E_IO and
    // one log line.
    EXPECT_EQ(ReturnCode::E_IO, split->writeFrame(mono));
    EXPECT_EQ(1, logs.count("failed to send frame to the filtergraph: "));
    AudioFrame source = makeFrame(kStereo, kFrame);
    AudioFrame taken(std::move(source)); // leaves `source` without an FFmpeg frame
    // A moved-from frame has nothing to send and gets a different code, E_BADVAL.
    EXPECT_EQ(ReturnCode::E_BADVAL, split->writeFrame(source));
    AudioFrame good = makeFrame(kStereo, kFrame);
    EXPECT_EQ(ReturnCode::OK, split->writeFrame(good));
}

} // namespace
