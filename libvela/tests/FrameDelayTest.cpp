// ctest-labels: portable
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameDelay.h"
#include "audio/Rational.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameDelay;
using vela::FrameFormat;
using vela::Rational;
using vela::ReturnCode;
using vela::SampleFormat;
using namespace vela::test;

const FrameFormat kFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
constexpr int kFrame = 1024;

// A delay line ending in a recording stage; frame i has pts i and metadata "n" = i.
struct DelayLine {
    // The time base is settled before the first frame is written. Without one the stage counts in
    // units of 1/90000 second, as the cases below rely on.
    explicit DelayLine(unsigned ms, const Rational* timeBase = nullptr)
        : delay(std::make_shared<FrameDelay>(ms)),
          out(std::make_shared<RecordingFrameStage>("out", calls)) {
        if (timeBase != nullptr) {
            delay->setTimebase(*timeBase);
        }
        delay->setFrameSink(out);
    }

    ReturnCode write(int samples = kFrame) {
        AudioFrame frame = makeFrame(kFormat, samples, written);
        frame.metadata["n"] = std::to_string(written);
        // The kept copy shares the sample buffer of the frame written, which lets a test compare
        // data pointers with what comes out.
        sent.push_back(frame);
        // Counts attempts, so a refused write uses up its number too.
        ++written;
        return delay->writeFrame(frame);
    }

    std::vector<std::string> ptsOut() const {
        std::vector<std::string> list;
        for (const auto& frame : out->frames()) {
            list.push_back(std::to_string(frame.frame->pts));
        }
        return list;
    }

    // Has to stay declared ahead of out, whose initialiser takes this log. Members are initialised
    // in the order of declaration, not in that of the constructor's list.
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::shared_ptr<FrameDelay> delay;
    std::shared_ptr<RecordingFrameStage> out;
    std::vector<AudioFrame> sent;
    int written = 0;
};

// A frame leaves when the duration held, the newest frame included, reaches the delay. For 100 ms
// that is 9000 units: four frames hold 4 × 1920 = 7680 and nothing comes out, the fifth makes 9600
// and pushes out frame 0. That leaves 7680 again, so from then on each write sends one frame.
// Reaching the delay exactly is enough, as with 3 × 1024 = 3072.
TEST(FrameDelayTest, FramesLeaveOnceTheHeldDurationReachesTheDelay) {
    const Rational perSample(1, 48000);
    struct Case {
        const char* name;
        unsigned ms;
        const Rational* timeBase;
        int silentWrites; // writes that send nothing before the first output
    };
    const Case cases[] = {
        {"no delay", 0, nullptr, 0},
        {"100 ms in 1/90000", 100, nullptr, 4},  // 9000 units, 1920 per frame
        {"40 ms in 1/48000", 40, &perSample, 1}, // 1920 samples: the second frame fills it
        {"exactly 3 frames", 64, &perSample, 2}, // 3072 = 3 × 1024
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DelayLine line(c.ms, c.timeBase);
        for (int i = 0; i < c.silentWrites; ++i) {
            ASSERT_EQ(ReturnCode::OK, line.write());
            EXPECT_TRUE(line.out->frames().empty()) << "write " << i;
        }
        // With the delay filled, three more writes must bring out the three oldest frames in
        // order, however many are still held.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ReturnCode::OK, line.write());
        }
        ASSERT_EQ((std::vector<std::string>{"0", "1", "2"}), line.ptsOut());
        const auto frames = line.out->frames();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::to_string(i), frames[i].metadata.at("n"));
            // Held frames share the writer's samples.
            EXPECT_EQ(line.sent[i].frame->data[0], frames[i].frame->data[0]);
        }
        // Only frames that have left are counted. In the 100 ms case seven were written, yet the
        // count stands at 3072 samples for three.
        EXPECT_EQ(3 * kFrame, line.delay->getcurrentFrameCount());
    }
}

TEST(FrameDelayTest, DelayIsRoundedInTheTimeBaseAndLogged) {
    LogCapture logs;
    // 500 ms: 45000 units of 1/90000, then 24000 of 1/48000. Seen through the
    // frames held: a 45000-unit delay holds 23 frames of 1920, a 24000-sample
    // one holds 23 of 1024 too (23 × 1024 = 23552 < 24000 ≤ 24576).
    DelayLine line(500);
    EXPECT_EQ(1, logs.count("using a frame delay of 500 ms"));
    // 23 × 1920 = 44160 units, still short of 45000.
    for (int i = 0; i < 23; ++i) {
        ASSERT_EQ(ReturnCode::OK, line.write());
    }
    EXPECT_TRUE(line.out->frames().empty());
    ASSERT_EQ(ReturnCode::OK, line.write()); // 24 × 1920 = 46080 ≥ 45000
    EXPECT_EQ(1u, line.out->frames().size());

    // Frames of 1000 samples tell 45000 from 44999: 1875 units each, 24 make 45000.
    DelayLine exact(500);
    for (int i = 0; i < 23; ++i) {
        ASSERT_EQ(ReturnCode::OK, exact.write(1000));
    }
    EXPECT_TRUE(exact.out->frames().empty());
    // 1000 samples are 1000 × 90000 / 48000 = 1875 units with no remainder. 23 frames hold 43125
    // and the 24th lands exactly on 45000, so a delay just one unit longer would keep this write
    // silent.
    ASSERT_EQ(ReturnCode::OK, exact.write(1000));
    EXPECT_EQ(1u, exact.out->frames().size());

    // 24000 samples: 23 frames of 1000 hold 23000, the 24th reaches 24000.
    const Rational perSample(1, 48000);
    // The time base given here replaces the default one, so 500 ms must come to 500 × 48000 / 1000
    // = 24000 units, one for each sample.
    DelayLine samples(500, &perSample);
    for (int i = 0; i < 23; ++i) {
        ASSERT_EQ(ReturnCode::OK, samples.write(1000));
    }
    EXPECT_TRUE(samples.out->frames().empty());
    ASSERT_EQ(ReturnCode::OK, samples.write(1000));
    EXPECT_EQ(1u, samples.out->frames().size());
}

TEST(FrameDelayTest, DrainSendsHeldFramesAndFlushDropsThem) {
    LogCapture logs;
    // One second is 90000 units and three frames hold just 5760, so all of them are still queued
    // when the drain comes.
    DelayLine drained(1000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ReturnCode::OK, drained.write());
    }
    drained.delay->drain(true);
    // The frames must go out before the drain is passed on, because a stopped sink would refuse
    // them. The log shared by writes and state calls shows that order.
    EXPECT_EQ((std::vector<std::string>{"out.write 0", "out.write 1", "out.write 2", "out.drain"}),
              drained.calls->entries());
    EXPECT_EQ(1, logs.count("drain complete."));
    EXPECT_EQ(ReturnCode::E_BADSTATE, drained.write());

    DelayLine flushed(1000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ReturnCode::OK, flushed.write());
    }
    flushed.delay->flush();
    // No write appears in the log: the three held frames are gone, and only the flush itself
    // reaches the sink.
    EXPECT_EQ((std::vector<std::string>{"out.flush"}), flushed.calls->entries());
    EXPECT_EQ(ReturnCode::E_BADSTATE, flushed.write());
}

TEST(FrameDelayTest, WithoutASinkFramesLeaveTheQueue) {
    auto delay = std::make_shared<FrameDelay>(0);
    for (int i = 0; i < 3; ++i) {
        AudioFrame frame = makeFrame(kFormat, kFrame, i);
        ASSERT_EQ(ReturnCode::OK, delay->writeFrame(frame));
    }
    // The frames count as having left even though no sink took them.
    EXPECT_EQ(3 * kFrame, delay->getcurrentFrameCount());

    AudioFrame source = makeFrame(kFormat, kFrame);
    AudioFrame taken(std::move(source)); // leaves `source` without an FFmpeg frame
    // A frame object with no FFmpeg frame inside has no duration to queue. It is refused as a bad
    // value and the count does not move.
    EXPECT_EQ(ReturnCode::E_BADVAL, delay->writeFrame(source));
    EXPECT_EQ(3 * kFrame, delay->getcurrentFrameCount());
}

TEST(FrameDelayTest, StoppedSinkBelowRefusesTheFrameTakenOff) {
    // With no delay each frame is taken off during the very write that brought it, so the sink's
    // refusal returns to that same writer. The delay stage itself has not been stopped.
    DelayLine line(0);
    line.out->flush();
    EXPECT_EQ(ReturnCode::E_BADSTATE, line.write());
}

} // namespace
