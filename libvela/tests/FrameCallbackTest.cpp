// ctest-labels: threads portable
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameCallback.h"
#include "audio/FrameReplicator.h"
#include "audio/FrameSinkAdapter.h"

#include "FrameFactory.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameCallback;
using vela::FrameFormat;
using vela::ReturnCode;
using vela::SampleFormat;
using vela::test::LogCapture;
using vela::test::SamplePattern;

const FrameFormat kStereoS16(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

/// Keeps a reference to every frame that reaches it and answers `result`.
struct KeepingSink {
    // The adapter's lambda captures this, so the object must stay where it was built and outlive
    // the writes made through the sink. The tests declare it before the stage for that reason. The
    // answer is read on each call, so a later change of result takes effect with the next frame.
    explicit KeepingSink(ReturnCode answer = ReturnCode::OK)
        : result(answer),
          sink(std::make_shared<vela::FrameSinkAdapter>([this](AudioFrame& frame) {
              frames.push_back(frame);
              return result;
          })) {}

    ReturnCode result;
    std::vector<AudioFrame> frames;
    std::shared_ptr<vela::FrameSinkAdapter> sink;
};

// Works on interleaved formats only: the values of all channels lie in planes[0]. The count passed
// in is per channel, so 256 stereo samples mean 512 values to halve. The division truncates toward
// zero, which the expected values must do too.
ReturnCode halve(unsigned char** planes, unsigned int samples, const FrameFormat& format) {
    auto* s = reinterpret_cast<std::int16_t*>(planes[0]);
    for (unsigned i = 0; i < samples * static_cast<unsigned>(format.numChannels()); ++i) {
        s[i] = static_cast<std::int16_t>(s[i] / 2);
    }
    return ReturnCode::OK;
}

TEST(FrameCallbackTest, WithoutFunctionFramesPassAndTheSinksResultReturns) {
    // An error as the sink's answer can't be mistaken for the OK a stage returns on its own
    // account.
    KeepingSink below(ReturnCode::E_IO);
    FrameCallback stage;
    stage.setFrameSink(below.sink);
    AudioFrame frame = vela::test::makeFrame(kStereoS16, 100, 7);
    EXPECT_EQ(stage.writeFrame(frame), ReturnCode::E_IO);
    ASSERT_EQ(below.frames.size(), 1u);
    EXPECT_EQ(vela::test::firstMismatch(below.frames[0].frame, SamplePattern::RAMP), -1);
    // The count is in samples per channel and goes up even though the sink reported an error.
    EXPECT_EQ(stage.getcurrentFrameCount(), 100);

    FrameCallback alone;
    // With neither function nor sink the frame simply ends here, and that counts as success.
    EXPECT_EQ(alone.writeFrame(frame), ReturnCode::OK);
}

TEST(FrameCallbackTest, FailedFunctionStopsTheFrame) {
    // The capture has to exist before the write that logs.
    LogCapture log;
    KeepingSink below;
    FrameCallback stage;
    stage.setFrameSink(below.sink);
    stage.setCallbackFunction([](unsigned char**, unsigned int, const FrameFormat&) { return ReturnCode::E_IO; });
    AudioFrame frame = vela::test::makeFrame(kStereoS16, 100);
    EXPECT_EQ(stage.writeFrame(frame), ReturnCode::E_IO);
    EXPECT_TRUE(below.frames.empty());
    // The function runs ahead of both the sink and the counter, so its error leaves the count at
    // 0.
    EXPECT_EQ(stage.getcurrentFrameCount(), 0);
    EXPECT_EQ(log.count("callback returned error: I/O Error", Poco::Message::PRIO_ERROR), 1);

    stage.setCallbackFunction(nullptr); // switched off: frames pass again
    EXPECT_EQ(stage.writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(below.frames.size(), 1u);
}

TEST(FrameCallbackTest, FunctionSeesThePlanesAndItsChangesReachTheSink) {
    // Planar stereo puts each channel in a plane of its own, so the function below has to walk two
    // plane pointers instead of one interleaved run.
    const FrameFormat planar(ChannelLayout::STEREO, SampleFormat::S16P, 44100);
    KeepingSink below;
    FrameCallback stage;
    stage.setFrameSink(below.sink);
    unsigned int seenSamples = 0;
    stage.setCallbackFunction([&](unsigned char** planes, unsigned int samples, const FrameFormat& format) {
        seenSamples = samples;
        EXPECT_TRUE(format == planar);
        for (int channel = 0; channel < 2; ++channel) {
            auto* s = reinterpret_cast<std::int16_t*>(planes[channel]);
            for (unsigned i = 0; i < samples; ++i) {
                s[i] = static_cast<std::int16_t>(s[i] / 2);
            }
        }
        return ReturnCode::OK;
    });
    // The pattern begins at position 1000, so output sample i is compared with half the pattern
    // value at 1000 + i. Inverting the right channel makes the two planes differ, and swapped
    // planes would show.
    AudioFrame frame = vela::test::makeFrame(planar, 64, 4096, SamplePattern::INVERTED_RIGHT, 1000);
    frame.metadata["title"] = "t";
    EXPECT_EQ(stage.writeFrame(frame), ReturnCode::OK);
    ASSERT_EQ(below.frames.size(), 1u);
    const AVFrame* out = below.frames[0].frame;
    EXPECT_EQ(seenSamples, 64u);
    // The function receives only planes, sample count and format. Time stamp and metadata must
    // therefore be carried to the sink by the stage itself.
    EXPECT_EQ(out->pts, 4096);
    EXPECT_EQ(below.frames[0].metadata, (std::map<std::string, std::string>{{"title", "t"}}));
    for (int i = 0; i < 64; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            const int original = vela::test::patternValue(SamplePattern::INVERTED_RIGHT, channel, 1000 + i);
            // Integer division truncates here as it does in the function, so odd negative values
            // agree as well.
            ASSERT_EQ(vela::test::sampleAt(out, channel, i), original / 2) << channel << " " << i;
        }
    }
}

TEST(FrameCallbackTest, ChangesStayOffBranchesSharingTheSamples) {
    KeepingSink changed;
    KeepingSink other;
    auto stage = std::make_shared<FrameCallback>();
    // halve writes in place. Unless the stage hands it samples of its own, the halved values would
    // also turn up in the other branch and in the caller's frame, since all three start from the
    // same buffer.
    stage->setCallbackFunction(halve);
    stage->setFrameSink(changed.sink);
    vela::FrameReplicator replicator(false);
    replicator.addFrameSink(stage);
    replicator.addFrameSink(other.sink);

    AudioFrame frame = vela::test::makeFrame(kStereoS16, 256);
    EXPECT_EQ(replicator.writeFrame(frame), ReturnCode::OK);
    ASSERT_EQ(changed.frames.size(), 1u);
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(vela::test::firstMismatch(other.frames[0].frame, SamplePattern::RAMP), -1);
    // The writer's own frame must be intact as well, not just the copy in the second branch.
    EXPECT_EQ(vela::test::firstMismatch(frame.frame, SamplePattern::RAMP), -1);
    // Without this check a stage that never ran the function would pass too.
    EXPECT_EQ(vela::test::sampleAt(changed.frames[0].frame, 0, 201), vela::test::rampValue(201) / 2);
}

TEST(FrameCallbackTest, ThrowingFunctionReachesTheWriterAndLeavesTheStageUsable) {
    KeepingSink below;
    FrameCallback stage;
    stage.setFrameSink(below.sink);
    stage.setCallbackFunction([](unsigned char**, unsigned int, const FrameFormat&) -> ReturnCode {
        throw std::runtime_error("user code failed");
    });
    AudioFrame frame = vela::test::makeFrame(kStereoS16, 10);
    // The exception travels through writeFrame to the caller. The calls that follow would hang if
    // a lock taken around the function were still held after the throw.
    EXPECT_THROW((void)stage.writeFrame(frame), std::runtime_error);
    stage.setCallbackFunction(nullptr);
    EXPECT_EQ(stage.writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(below.frames.size(), 1u);
}

TEST(FrameCallbackTest, DrainReachesTheAttachedSink) {
    KeepingSink below;
    FrameCallback stage;
    stage.setFrameSink(below.sink);
    stage.drain(true);
    AudioFrame frame = vela::test::makeFrame(kStereoS16, 10);
    EXPECT_EQ(stage.writeFrame(frame), ReturnCode::E_BADSTATE);
    // Writing to the sink directly, past the stage, proves that the drain was handed on and that
    // the refusal above is not merely the stage's own.
    EXPECT_EQ(below.sink->writeFrame(frame), ReturnCode::E_BADSTATE);
}

// One thread writes 3000 frames while this one keeps swapping the function: two rounds out of
// three install a new one, the third removes it. Each frame must arrive exactly once whichever
// function is in place at that moment.
TEST(FrameCallbackTest, ReplacingTheFunctionWhileFramesFlowIsSafe) {
    std::atomic<int> delivered{0};
    auto below = std::make_shared<vela::FrameSinkAdapter>([&](AudioFrame&) {
        ++delivered;
        return ReturnCode::OK;
    });
    FrameCallback stage;
    stage.setFrameSink(below);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        AudioFrame frame = vela::test::makeFrame(kStereoS16, 32);
        for (int i = 0; i < 3000; ++i) {
            EXPECT_EQ(stage.writeFrame(frame), ReturnCode::OK);
        }
        done = true;
    });
    // Incremented on the writer's thread by whichever function is installed, hence atomic. The
    // writer starts with no function set, so nothing can touch the counter before it exists.
    std::atomic<int> calls{0};
    for (int i = 0; !done; ++i) {
        if (i % 3 == 2) {
            stage.setCallbackFunction(nullptr);
        } else {
            const int tag = i; // each function owns state that must outlive its last call
            stage.setCallbackFunction(
                [&calls, tag, big = std::vector<int>(16, tag)](unsigned char**, unsigned int, const FrameFormat&) {
                    // If the function were destroyed during its call, the vector might no longer
                    // hold the tag. One such call adds 1000000, while 3000 good ones add at most
                    // 3000, so a single bad call breaks the limit checked at the end.
                    calls += big[15] == tag ? 1 : 1000000;
                    return ReturnCode::OK;
                });
        }
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(delivered, 3000);
    EXPECT_LT(calls, 1000000);
}

} // namespace
