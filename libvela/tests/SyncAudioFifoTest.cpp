// ctest-labels: threads
#include "Eventually.h"
#include "FrameCapture.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"
#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/SyncAudioFifo.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::ReturnCode;
using vela::SampleFormat;
using vela::SyncAudioFifo;
using namespace vela::test;

// Two interleaved channels, so the first channel of sample j sits at index j * 2 in the captured
// data.
const FrameFormat kFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
constexpr int kTick = 480; // 10 ms at 48 kHz

// A paced FIFO feeding a capture; `written` continues the RAMP across writes.
struct PacedRig {
    // Both sizes are in samples per channel. The sink is attached only after the FIFO has been
    // built.
    PacedRig(int capacity, int frameSize) : fifo(std::make_shared<SyncAudioFifo>(kFormat, capacity, frameSize)) {
        fifo->setFrameSink(capture.sink());
    }
    ~PacedRig() {
        // The capture lets go before the FIFO is destroyed, so that a dispatch held up in the sink
        // can't delay the destruction.
        capture.releaseAll();
        fifo.reset();
    }

    ReturnCode write(int samples) {
        AudioFrame frame = makeFrame(kFormat, samples, 0, SamplePattern::RAMP, written);
        // Advances before the result is known, so a refused write also uses up its part of the
        // ramp.
        written += samples;
        return fifo->writeFrame(frame);
    }

    // Declared before the FIFO and therefore destroyed after it, as the FIFO delivers into it.
    FrameCapture capture;
    std::shared_ptr<SyncAudioFifo> fifo;
    std::int64_t written = 0;
};

TEST(SyncAudioFifoTest, FramesLeaveAtTheClockRateWithSampleCountPts) {
    PacedRig rig(48000, kTick);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
        // 200 ms ahead: a writer held off that long on a loaded machine must
        // not leave the FIFO empty (then nothing may leave), and with frames
        // at hand the FIFO must still send no faster than its clock.
        if (rig.fifo->getDelay(48000) < 20 * kTick) {
            ASSERT_EQ(ReturnCode::OK, rig.write(kTick));
        }
        std::this_thread::sleep_for(2ms);
    }
    const auto frames = rig.capture.frames();
    // 5 s at 10 ms per frame are 500 frames. The lower bound leaves room for a slow machine, the
    // upper one only for slight jitter, since sending faster than the clock is the error looked
    // for.
    EXPECT_GE(frames.size(), 450u);
    EXPECT_LE(frames.size(), 505u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Timestamps count in 90 kHz units: 480 samples at 48 kHz are 900. The first frame carries
        // 900 and not 0, the second 1800.
        ASSERT_EQ(static_cast<std::int64_t>(900 * (i + 1)), frames[i].pts) << i;
        ASSERT_EQ(kTick, frames[i].samples);
    }
    // Sample-identical: the ramp continues from frame to frame.
    std::int64_t index = 0;
    for (const auto& frame : frames) {
        for (int j = 0; j < frame.samples; ++j, ++index) {
            ASSERT_EQ(rampValue(index), frame.data[static_cast<std::size_t>(j) * 2]) << index;
        }
    }
}

TEST(SyncAudioFifoTest, AnEmptyTickSendsNothingAndWarns) {
    LogCapture logs;
    PacedRig rig(48000, kTick);
    // 1000 samples are two frames of 480 and a rest of 40. The third tick finds less than a frame,
    // so it warns and leaves the rest queued.
    ASSERT_EQ(ReturnCode::OK, rig.write(1000));
    ASSERT_TRUE(rig.capture.waitForFrames(2, 5s));
    ASSERT_TRUE(
        eventually([&] { return logs.count("Not enough samples to dispatch!", Poco::Message::PRIO_WARNING) > 0; }, 5s));
    EXPECT_EQ(2u, rig.capture.frames().size());
    // The argument is the rate in which the answer is given: 48000 yields samples, 1000 yields
    // milliseconds.
    EXPECT_EQ(40, rig.fifo->getDelay(48000));
    // 48000 samples at 48 kHz are one second, hence 1000 ms. A rate of 0 gives -1 in place of a
    // division by zero.
    EXPECT_EQ(1000, rig.fifo->getCapacity(1000));
    EXPECT_EQ(-1, rig.fifo->getCapacity(0));
}

TEST(SyncAudioFifoTest, OverflowDiscardsTheOldestSamples) {
    LogCapture logs;
    // One frame per 100 ms of 4800 samples: nothing leaves while fewer are queued.
    PacedRig rig(4800, 4800);
    ASSERT_EQ(ReturnCode::OK, rig.write(4000));
    // 4000 + 2000 exceeds the store of 4800 by 1200, so the oldest 1200 go and the frame sent runs
    // from ramp position 1200 to 5999.
    ASSERT_EQ(ReturnCode::OK, rig.write(2000));
    EXPECT_EQ(1, logs.count("Removing 1200 samples from FIFO", Poco::Message::PRIO_WARNING)) << logs.dump();
    ASSERT_TRUE(rig.capture.waitForFrames(1, 5s));
    const auto first = rig.capture.frames()[0];
    EXPECT_EQ(rampValue(1200), first.data[0]);
    EXPECT_EQ(rampValue(5999), first.data[2 * 4799]);

    // A frame larger than the store keeps its newest part.
    logs.clear();
    // Starts the second half with an empty store; unlike flush(), clear() leaves the FIFO ready
    // for writes.
    rig.fifo->clear();
    rig.capture.clear();
    const std::int64_t base = rig.written;
    ASSERT_EQ(ReturnCode::OK, rig.write(6000));
    EXPECT_EQ(1, logs.count("Removing 1200 samples from FIFO", Poco::Message::PRIO_WARNING)) << logs.dump();
    EXPECT_EQ(100, rig.fifo->getDelay(1000));
    ASSERT_TRUE(rig.capture.waitForFrames(1, 5s));
    const auto kept = rig.capture.frames()[0];
    ASSERT_EQ(4800, kept.samples);
    for (int j = 0; j < 4800; ++j) {
        ASSERT_EQ(rampValue(base + 1200 + j), kept.data[static_cast<std::size_t>(j) * 2]) << j;
    }
}

TEST(SyncAudioFifoTest, IntervalIsComputedWithoutOverflow) {
    struct Case {
        int rate;
        int frameSize;
        const char* interval;
    };
    // The interval is frame size * 1000000 / rate, rounded down: 1024 at 44100 gives 23219. For
    // 4096 the product is 4096000000, more than a signed 32-bit integer holds.
    const Case cases[] = {{44100, 441, "10000"}, {44100, 1024, "23219"}, {48000, 4096, "85333"}};
    for (const auto& c : cases) {
        LogCapture logs;
        SyncAudioFifo fifo(FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, c.rate), 48000, c.frameSize);
        EXPECT_EQ(1, logs.count("frame sizes: dispatch=" + std::to_string(c.frameSize) +
                                " samples, interval to dispatch:" + c.interval + " us"))
            << logs.dump();
        // Polled with a time limit, because the timer's line may come some time after the
        // constructor has returned.
        EXPECT_TRUE(eventually([&] { return logs.count(std::string("My Interval Timer: ") + c.interval) == 1; }, 5s))
            << logs.dump();
    }
}

TEST(SyncAudioFifoTest, DrainSendsTheWholeFramesBeforeTheSinkBelowStops) {
    LogCapture logs;
    auto calls = std::make_shared<CallLog>();
    auto out = std::make_shared<RecordingFrameStage>("out", calls);
    AudioFrame frame = makeFrame(kFormat, 10 * kTick + 100); // ten frames and a remainder
    auto fifo = std::make_shared<SyncAudioFifo>(kFormat, 48000, kTick);
    fifo->setFrameSink(out);
    ASSERT_EQ(ReturnCode::OK, fifo->writeFrame(frame));
    // Ticks of a slow machine may find the FIFO empty before the write; those warn.
    const auto warnedBeforeDrain = logs.count("Not enough samples to dispatch!");

    const auto start = std::chrono::steady_clock::now();
    fifo->drain(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) {
        expected.push_back("out.write " + std::to_string(900 * i));
    }
    // The drain of the sink must come after the last of the ten frames, or those would reach a
    // stage that has already stopped.
    expected.push_back("out.drain");
    EXPECT_EQ(expected, calls->entries());
    // 100 ms cover ten ticks, enough to show that nothing more is sent.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(expected, calls->entries()); // the remainder below a frame stays
    // An unchanged count shows that the ticks have ended, since a tick that found only the 100
    // remaining samples would warn.
    EXPECT_EQ(warnedBeforeDrain, logs.count("Not enough samples to dispatch!"));
    EXPECT_EQ(ReturnCode::E_BADSTATE, fifo->writeFrame(frame));
}

TEST(SyncAudioFifoTest, AfterAFlushNothingIsDispatched) {
    PacedRig rig(48000, kTick);
    // 20 frames are 200 ms of audio, so plenty is still queued when the flush comes and has to be
    // discarded.
    ASSERT_EQ(ReturnCode::OK, rig.write(20 * kTick));
    ASSERT_TRUE(rig.capture.waitForFrames(1, 5s));
    rig.fifo->flush();
    // Read after flush() has returned; from then on not one more sample may arrive.
    const auto sent = rig.capture.sampleCount();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent, rig.capture.sampleCount());
    EXPECT_EQ(0, rig.fifo->getDelay(48000));
    EXPECT_EQ(ReturnCode::E_BADSTATE, rig.write(kTick));

    // Destroying a running FIFO, even one with a long interval, is quick.
    for (int frameSize : {kTick, 24000}) {
        auto running = std::make_unique<PacedRig>(48000, frameSize);
        ASSERT_EQ(ReturnCode::OK, running->write(48000));
        std::this_thread::sleep_for(20ms);
        const auto start = std::chrono::steady_clock::now();
        running.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << frameSize;
    }
}

TEST(SyncAudioFifoTest, BadSizesAndFramesAreRefused) {
    struct Case {
        int capacity;
        int frameSize;
    };
    // The frame size must be positive and no larger than the capacity. 48000 samples are refused
    // even with room for two such frames, while 47999 with an equal capacity is accepted below.
    const Case cases[] = {{48000, 0}, {48000, -1}, {96000, 48000}, {4799, 4800}};
    for (const auto& c : cases) {
        EXPECT_THROW(SyncAudioFifo(kFormat, c.capacity, c.frameSize), vela::InvalidArgumentsException)
            << c.capacity << "/" << c.frameSize;
    }
    EXPECT_NO_THROW(SyncAudioFifo(kFormat, 47999, 47999));

    LogCapture logs;
    PacedRig rig(4800, 4800);
    AudioFrame mono = makeFrame(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000), 100);
    EXPECT_EQ(ReturnCode::E_BADVAL, rig.fifo->writeFrame(mono));
    AudioFrame s32 = makeFrame(FrameFormat(ChannelLayout::STEREO, SampleFormat::S32I, 48000), 100);
    EXPECT_EQ(ReturnCode::E_BADVAL, rig.fifo->writeFrame(s32));
    AudioFrame source = makeFrame(kFormat, 100);
    AudioFrame taken(std::move(source)); // leaves `source` without an FFmpeg frame
    EXPECT_EQ(ReturnCode::E_BADVAL, rig.fifo->writeFrame(source));
    EXPECT_EQ(3, logs.count("input frame format changed!", Poco::Message::PRIO_ERROR)) << logs.dump();
    // Refused frames leave nothing in the store.
    EXPECT_EQ(0, rig.fifo->getDelay(48000));

    // Memory stays bounded by the capacity whatever is written.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(ReturnCode::OK, rig.write(1000));
    }
    // 50 writes bring 50000 samples to a store of 4800, and what stays queued is one full store,
    // 100 ms.
    EXPECT_EQ(100, rig.fifo->getDelay(1000));
}

} // namespace
