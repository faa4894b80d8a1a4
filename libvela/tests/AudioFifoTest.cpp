// ctest-labels: threads
// ctest-batch
#include "Eventually.h"
#include "FrameCapture.h"
#include "FrameFactory.h"
#include "LogCapture.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFifo.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "audio/Rational.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vela::AudioFifo;
using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::ReturnCode;
using vela::SampleFormat;
using vela::SilenceFeedMode;
using vela::test::CapturedFrame;
using vela::test::FrameCapture;
using vela::test::rampValue;

// Interleaved 16-bit stereo: each sample is two adjacent int16 values, which is why the vectors
// below hold twice the sample count. At this rate, getDelay(48000) gives the delay in samples.
const FrameFormat kStereo48k(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

// A ramp frame continuing at running index `first`; its pts is `first`.
AudioFrame ramp(const FrameFormat& format, std::int64_t first, int samples) {
    // `first` goes in twice, as the pts and as the start of the ramp, so successive writes join
    // into one continuous signal in which a lost, repeated or swapped sample can be seen.
    return vela::test::makeFrame(format, samples, first, vela::test::SamplePattern::RAMP, first);
}

// The limit only matters on failure: the wait ends as soon as the predicate holds, so a generous
// value does not slow passing tests.
template <typename Predicate> bool waitUntil(Predicate predicate) {
    return vela::test::eventually(predicate, 5s);
}

// A FIFO feeding a capture. The capture outlives the FIFO, and is released
// first, since the dispatcher may be blocked in it.
struct Rig {
    explicit Rig(unsigned capacity, const FrameFormat& format = kStereo48k)
        : format(format),
          fifo(std::make_shared<AudioFifo>(format, capacity)) {
        fifo->setFrameSink(capture.sink());
    }
    ~Rig() {
        capture.releaseAll();
        fifo.reset();
    }

    // Writes in the rig's own format and returns the FIFO's answer unchanged. The caller advances
    // `first` by the samples written to keep the ramp unbroken.
    ReturnCode write(std::int64_t first, int samples, const std::map<std::string, std::string>& metadata = {}) {
        AudioFrame frame = ramp(format, first, samples);
        frame.metadata = metadata;
        return fifo->writeFrame(frame);
    }

    // Starts with the capture held: the dispatcher takes one frame of silence
    // and waits in the capture with it, so what is written next stays queued.
    void startParked(SilenceFeedMode mode) {
        // Set before the dispatcher starts; otherwise it could deliver any number of silent frames
        // before being caught.
        capture.sink()->setHold(true);
        // The parked frame and other silence then stay out of the captured samples, so tests can
        // compare these with the written ramp alone.
        capture.setSkipSilence(true);
        // The FIFO is empty, so only a mode that feeds silence gets the dispatcher as far as the
        // capture. With WAIT_FOR_DATA it would sit in the FIFO and take the first samples written.
        fifo->setSilenceFeedMode(SilenceFeedMode::FEED_WHEN_EMPTY);
        fifo->startDispatcher();
        // The counter includes silence, so a value above zero shows that the dispatcher has taken
        // its frame.
        ASSERT_TRUE(waitUntil([&] { return fifo->getcurrentFrameCount() > 0; }));
        fifo->setSilenceFeedMode(mode);
    }

    FrameFormat format;
    FrameCapture capture;
    std::shared_ptr<AudioFifo> fifo;
};

// Converts a sample count to time base units, rounded to nearest: 1000 samples at 48000 Hz are
// 1875 in units of 1/90000.
std::int64_t rescale(std::int64_t samples, int rate, vela::Rational timeBase) {
    return av_rescale_q(samples, AVRational{1, rate}, AVRational{timeBase.numerator, timeBase.denominator});
}

// Checks that the stereo samples are exactly the ramp from `first`.
void expectRamp(const std::vector<std::int16_t>& samples, std::int64_t first, std::int64_t count) {
    ASSERT_EQ(static_cast<std::int64_t>(samples.size()), 2 * count);
    for (std::int64_t i = 0; i < count; ++i) {
        if (samples[2 * i] != rampValue(first + i) || samples[2 * i + 1] != rampValue(first + i)) {
            // Stops at the first wrong sample, since one slip shifts all that follow and would
            // flood the output.
            FAIL() << "sample " << i << " is " << samples[2 * i] << "/" << samples[2 * i + 1] << ", expected "
                   << rampValue(first + i);
        }
    }
}

// Frames of 1 to 5000 samples go in and must come out as the same ramp. Each delivered frame is
// stamped with the number of samples delivered so far, its own included, converted to the time
// base.
TEST(AudioFifoTest, RandomFrameSizesComeOutSampleIdenticalWithSampleCountPts) {
    const vela::Rational timeBases[] = {{1, 48000}, {1, 90000}};
    for (const auto& timeBase : timeBases) {
        SCOPED_TRACE(timeBase.denominator);
        Rig rig(48000);
        rig.fifo->setTimebase(timeBase);
        ASSERT_EQ(rig.fifo->setDispatchFrameSize(1024), ReturnCode::OK);
        // Keeps silence out of the stream. It would advance the sample count, and with it every
        // later pts, whenever the writer fell behind.
        rig.fifo->setSilenceFeedMode(SilenceFeedMode::WAIT_FOR_DATA);
        rig.fifo->startDispatcher();

        const std::int64_t total = 10 * 48000;
        // A fixed seed gives the same sizes on every run, so a failure can be reproduced.
        std::mt19937 random(20261212);
        std::uniform_int_distribution<int> size(1, 5000);
        for (std::int64_t written = 0; written < total;) {
            // The last write is cut so that exactly `total` samples go in. That is ten times the
            // capacity, so the test relies on the dispatcher reading while it writes.
            const int n = static_cast<int>(std::min<std::int64_t>(size(random), total - written));
            ASSERT_EQ(rig.write(written, n), ReturnCode::OK);
            written += n;
        }
        ASSERT_TRUE(rig.capture.waitForSamples(total, 30s));

        expectRamp(rig.capture.samples(), 0, total);
        std::int64_t delivered = 0;
        for (const CapturedFrame& frame : rig.capture.frames()) {
            // Added before the comparison because the stamp marks the end of the frame. Converting
            // the running total, not each frame, keeps rounding errors from adding up.
            delivered += frame.samples;
            ASSERT_EQ(frame.pts, rescale(delivered, 48000, timeBase)) << "after " << delivered;
        }
        // Despite its name, the counter runs in samples, not in frames.
        EXPECT_EQ(rig.fifo->getcurrentFrameCount(), total);
    }
}

// Silence moves the pts like data does: 1000 samples at 48000 Hz are 1875 units of 1/90000, so the
// second frame is at 3750.
TEST(AudioFifoTest, SilencePtsCountSamplesInTheTimeBase) {
    struct Case {
        int rate;
        int frameSize;
        vela::Rational timeBase;
        std::size_t frameIndex; ///< 0-based
        std::int64_t pts;
    };
    // In the last case 1000 * 1024 samples at 44100 Hz come to 2089795.9 units, rounded once to
    // 2089796. Rounding each frame first would end 204 units too high.
    const Case cases[] = {
        {48000, 1000, {1, 90000}, 0, 1875},
        {48000, 1000, {1, 90000}, 1, 3750},
        {48000, 1000, {1, 48000}, 0, 1000},
        {48000, 1000, {1, 48000}, 1, 2000},
        // Per-frame rounding would give 1000 * 2090.
        {44100, 1024, {1, 90000}, 999, 2089796},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, frame " << c.frameIndex + 1);
        Rig rig(48000, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, c.rate));
        if (c.timeBase.denominator != 90000) {
            rig.fifo->setTimebase(c.timeBase); // 1/90000 is the default
        }
        ASSERT_EQ(rig.fifo->setDispatchFrameSize(c.frameSize), ReturnCode::OK);
        // Makes the capture stop the dispatcher after the frame of interest; in this mode it would
        // otherwise go on producing silence without end.
        rig.capture.stopAfter(c.frameIndex + 1);
        rig.fifo->startDispatcher(); // empty, FEED_WHEN_EMPTY
        ASSERT_TRUE(rig.capture.waitForFrames(c.frameIndex + 1, 10s));

        const auto frames = rig.capture.frames();
        const CapturedFrame& frame = frames[c.frameIndex];
        EXPECT_EQ(frame.pts, c.pts);
        EXPECT_EQ(frame.samples, c.frameSize);
        // Every value must be zero, in both channels.
        EXPECT_EQ(std::count(frame.data.begin(), frame.data.end(), 0), static_cast<std::ptrdiff_t>(frame.data.size()));
        EXPECT_EQ(frames.front().pts, rescale(c.frameSize, c.rate, c.timeBase));
    }
}

// adjustDelay spreads a change over frames, one sample each. With 3, three frames read 999 samples
// and repeat the last, giving 10003 samples in 11 frames. With -2, two frames use up 1001 samples
// and send 1000, giving 9998 in 10 frames.
TEST(AudioFifoTest, DelayAdjustmentRepeatsOrDropsOneSamplePerFrame) {
    const int kQueued = 10000;
    const int kFrame = 1000;
    for (int adjust : {3, -2}) {
        SCOPED_TRACE(adjust);
        Rig rig(48000);
        // Must come before the dispatcher starts, as a running FIFO answers E_BADSTATE.
        ASSERT_EQ(rig.fifo->setDispatchFrameSize(kFrame), ReturnCode::OK);
        rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
        for (int first = 0; first < kQueued; first += kFrame) {
            ASSERT_EQ(rig.write(first, kFrame), ReturnCode::OK);
        }
        // Applied while the dispatcher is parked and the whole ramp is queued, so the adjustment
        // begins exactly at the first frame of data.
        ASSERT_EQ(rig.fifo->adjustDelay(adjust), ReturnCode::OK);
        rig.capture.sink()->setHold(false);
        ASSERT_TRUE(rig.capture.waitForSamples(kQueued + adjust, 5s));
        std::this_thread::sleep_for(20ms); // nothing more may come

        // The expected frames: the first `adjust` frames take one sample less
        // and repeat their last, or drop one sample after them.
        std::vector<std::vector<std::int16_t>> expected;
        int next = 0;
        for (int f = 0; next < kQueued; ++f) {
            // Positive adjustments shorten what is read, and the end of the queue limits the last
            // frame. For adjust = 3 the final frame holds just 3 samples.
            const int take = std::min(adjust > f ? kFrame - 1 : kFrame, kQueued - next);
            std::vector<std::int16_t> frame;
            for (int i = 0; i < take; ++i, ++next) {
                frame.insert(frame.end(), 2, rampValue(next));
            }
            if (adjust > f) {
                // next was already advanced, so next - 1 is the last sample taken; the repeat
                // brings the frame back to 1000.
                frame.insert(frame.end(), 2, rampValue(next - 1));
            }
            if (-adjust > f) {
                // Skips a sample without putting it in the frame: frame 0 holds 0 to 999, 1000 is
                // dropped, and frame 1 starts at 1001.
                ++next;
            }
            expected.push_back(frame);
        }
        const auto frames = rig.capture.frames();
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t f = 0; f < frames.size(); ++f) {
            EXPECT_EQ(frames[f].data, expected[f]) << "frame " << f;
        }
        EXPECT_EQ(rig.capture.sampleCount(), kQueued + adjust);
        EXPECT_EQ(rig.fifo->getDelay(48000), 0);
    }
}

// With a threshold of 500, a write never blocks or fails for lack of room; older samples give way.
// The parked dispatcher reads nothing meanwhile, so whatever disappears from the queue was
// discarded.
TEST(AudioFifoTest, NonBlockingModeKeepsOnlyTheNewestSamples) {
    vela::test::LogCapture logs;
    Rig rig(48000);
    ASSERT_EQ(rig.fifo->setNonBlockingMode(true, 500), ReturnCode::OK);
    EXPECT_EQ(logs.count("set non-blocking mode with discard threshold value of 500"), 1);
    rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);

    struct Write {
        int samples;
        const char* title; ///< metadata, or null
    };
    // The 200 titled samples are all discarded by the single 3000-sample piece.
    const Write writes[] = {{300, nullptr}, {400, nullptr}, {200, "gone"}, {3000, nullptr}};
    std::int64_t first = 0;
    for (const Write& w : writes) {
        std::map<std::string, std::string> metadata;
        if (w.title != nullptr) {
            metadata["title"] = w.title;
        }
        ASSERT_EQ(rig.write(first, w.samples, metadata), ReturnCode::OK);
        first += w.samples;
        // After the second write 700 samples would be queued, so 200 must already be gone when it
        // returns.
        EXPECT_LE(rig.fifo->getDelay(48000), 500) << "after " << first;
    }
    EXPECT_EQ(rig.fifo->getDelay(48000), 500);

    rig.capture.sink()->setHold(false);
    ASSERT_TRUE(rig.capture.waitForSamples(500, 5s));
    // 3900 samples were written, so what remains must be the ramp from 3400 to 3899.
    expectRamp(rig.capture.samples(), first - 500, 500);
    const auto frames = rig.capture.frames();
    ASSERT_EQ(frames.size(), 1u);
    // Metadata outlives its discarded samples and rides on the next frame sent, so a title change
    // is not lost.
    EXPECT_EQ(frames[0].metadata.at("title"), "gone");

    ASSERT_EQ(rig.fifo->setNonBlockingMode(false, 0), ReturnCode::OK);
    EXPECT_EQ(logs.count("non-blocking mode disabled"), 1);
    // A threshold of 0 stands for the full capacity, as the logged 48000 shows.
    ASSERT_EQ(rig.fifo->setNonBlockingMode(true, 0), ReturnCode::OK);
    EXPECT_EQ(logs.count("set non-blocking mode with discard threshold value of 48000"), 1);
}

// Two threads compete for room in a full FIFO. The test checks that both stay blocked while
// nothing is read, that the queue never exceeds its capacity, and that each writer's samples
// arrive complete and in order, however the two are interleaved.
TEST(AudioFifoTest, TwoBlockedWritersGetThroughWithoutOverfilling) {
    const int kCapacity = 4800;
    const int kPerWriter = 24000;
    Rig rig(kCapacity);
    ASSERT_EQ(rig.fifo->setDispatchFrameSize(480), ReturnCode::OK);
    rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);

    // Channel 0 carries a writer's ramp, channel 1 the writer's tag.
    auto write = [&](int first, int samples, std::int16_t tag) {
        AudioFrame frame = ramp(rig.format, first, samples);
        auto* data = reinterpret_cast<std::int16_t*>(frame.frame->data[0]);
        for (int i = 0; i < samples; ++i) {
            data[2 * i + 1] = tag;
        }
        return rig.fifo->writeFrame(frame);
    };
    auto writer = [&](std::int16_t tag) {
        int failures = 0;
        for (int first = 0; first < kPerWriter; first += 1000) {
            // Failures are counted and returned through the future, so the main thread can check
            // them after the writer ends.
            failures += write(first, 1000, tag).ok ? 0 : 1;
        }
        return failures;
    };
    for (int first = 0; first < kCapacity; first += 1200) {
        ASSERT_EQ(write(first, 1200, 0), ReturnCode::OK); // full, with tag 0
    }
    std::atomic<bool> done{false};
    std::int64_t maxDelay = 0;
    // Polls the delay for the whole run, since an overfilled queue could shrink again before a
    // single check saw it. maxDelay is a plain integer and is read only after the join.
    std::thread watcher([&] {
        while (!done) {
            maxDelay = std::max(maxDelay, rig.fifo->getDelay(48000));
            std::this_thread::yield();
        }
    });
    auto first = std::async(std::launch::async, writer, 1);
    auto second = std::async(std::launch::async, writer, 2);

    EXPECT_TRUE(waitUntil([&] { return rig.fifo->isFull(); }));
    // Gives a wrongly admitted write time to finish; with the dispatcher parked, both must still
    // be waiting afterwards.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(rig.fifo->isFull());

    rig.capture.sink()->setHold(false);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    // The 4800 samples of the first fill plus 24000 from each writer, 52800 in all.
    ASSERT_TRUE(rig.capture.waitForSamples(kCapacity + 2 * kPerWriter, 10s));
    done = true;
    watcher.join();
    EXPECT_LE(maxDelay, kCapacity);
    EXPECT_FALSE(rig.fifo->isFull());

    std::vector<std::int64_t> next(3, 0);
    std::vector<std::int16_t> samples = rig.capture.samples();
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const std::int16_t tag = samples[i + 1];
        // The tag is the index into next, so it is checked before it is used.
        ASSERT_TRUE(tag >= 0 && tag <= 2) << "sample " << i / 2;
        // Each tag has its own position in the ramp, so writers may alternate freely but no
        // writer's samples may change order.
        ASSERT_EQ(samples[i], rampValue(next[tag])) << "writer " << tag;
        ++next[tag];
    }
    EXPECT_EQ(next[0], kCapacity);
    EXPECT_EQ(next[1], kPerWriter);
    EXPECT_EQ(next[2], kPerWriter);
}

// The dispatch frame and both writes are 1000 samples, so one read makes room for exactly one
// writer. The other may be woken too, but must check the room again and go back to waiting, or the
// FIFO would be overfilled.
TEST(AudioFifoTest, AWakeIsNoPromiseOfRoomForEveryBlockedWriter) {
    const int kCapacity = 4800;
    Rig rig(kCapacity);
    ASSERT_EQ(rig.fifo->setDispatchFrameSize(1000), ReturnCode::OK);
    rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
    for (int first = 0; first < kCapacity; first += 1200) {
        ASSERT_EQ(rig.write(first, 1200), ReturnCode::OK);
    }
    auto first = std::async(std::launch::async, [&] { return rig.write(4800, 1000); });
    auto second = std::async(std::launch::async, [&] { return rig.write(5800, 1000); });
    ASSERT_TRUE(waitUntil([&] { return rig.fifo->isFull(); }));
    std::this_thread::sleep_for(100ms); // both are blocked

    // The dispatcher reads one frame, room for one writer, then waits in the capture.
    rig.capture.stopAfter(1);
    rig.capture.sink()->setHold(false);
    ASSERT_TRUE(waitUntil([&] {
        return first.wait_for(0s) == std::future_status::ready || second.wait_for(0s) == std::future_status::ready;
    }));
    // Leaves the second writer time to get in by mistake before its state is checked.
    std::this_thread::sleep_for(100ms);
    const bool firstDone = first.wait_for(0s) == std::future_status::ready;
    auto& stillBlocked = firstDone ? second : first;
    EXPECT_EQ(stillBlocked.wait_for(0s), std::future_status::timeout);
    // One frame out and one write in: 4800 - 1000 + 1000.
    EXPECT_EQ(rig.fifo->getDelay(48000), kCapacity);
    EXPECT_TRUE(rig.fifo->isFull());
    // Only the finished future may be queried here; get() on the other would block the test.
    EXPECT_EQ((firstDone ? first : second).get(), ReturnCode::OK);

    // Later reads make room for the other one too.
    rig.capture.releaseAll();
    ASSERT_EQ(stillBlocked.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(stillBlocked.get(), ReturnCode::OK);
    // Polled, because a finished write only means that its samples were stored, not that they were
    // read.
    EXPECT_TRUE(waitUntil([&] { return rig.fifo->getDelay(48000) == 0; }));
    EXPECT_FALSE(rig.fifo->isFull());
}

// A drain has to release writers waiting for room even while the sink is stuck. The hold is lifted
// only after both writes have returned, so it must be the drain that ended them and not a read.
TEST(AudioFifoTest, ADrainEndsTwoBlockedWritesAndSendsTheQueue) {
    const int kCapacity = 4800;
    Rig rig(kCapacity);
    ASSERT_EQ(rig.fifo->setDispatchFrameSize(480), ReturnCode::OK);
    rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
    for (int first = 0; first < kCapacity; first += 1200) {
        ASSERT_EQ(rig.write(first, 1200), ReturnCode::OK);
    }
    auto first = std::async(std::launch::async, [&] { return rig.write(0, 1000); });
    auto second = std::async(std::launch::async, [&] { return rig.write(0, 1000); });
    ASSERT_TRUE(waitUntil([&] { return rig.fifo->isFull(); }));
    std::this_thread::sleep_for(100ms); // both are blocked

    // Runs on its own thread because it waits for the queue to be sent, which cannot happen while
    // the capture is held.
    auto drain = std::async(std::launch::async, [&] { rig.fifo->drain(true); });
    // Single pieces cut off by the stop count as written.
    ASSERT_EQ(first.wait_for(1s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(first.get(), ReturnCode::OK);
    EXPECT_EQ(second.get(), ReturnCode::OK);
    EXPECT_FALSE(rig.fifo->isFull());

    rig.capture.sink()->setHold(false);
    ASSERT_EQ(drain.wait_for(1s), std::future_status::ready);
    // Exactly the first 4800 samples: the two cut-off writes return OK, yet none of their samples
    // come out.
    expectRamp(rig.capture.samples(), 0, kCapacity);
}

// Checks sizes derived from the capacity, then how a flush ends a blocked write. In these cases a
// segment is an eighth of the capacity but at most 2000, and the default dispatch frame is half a
// segment: 4800 gives 600 and 300, 48000 gives 2000 and 1000.
TEST(AudioFifoTest, SizesAndAFlushThatEndsABlockedWrite) {
    struct Case {
        unsigned capacity;
        int segment;
        int dispatchFrame;
    };
    const Case cases[] = {{48000, 2000, 1000}, {8000, 1000, 500}, {16000, 2000, 1000}, {4800, 600, 300}};
    for (const Case& c : cases) {
        for (bool segmented : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.capacity << (segmented ? " segmented" : " single"));
            Rig rig(c.capacity);
            // The argument is a time base, so 1000 gives milliseconds: 4800 samples at 48 kHz are
            // 100.
            EXPECT_EQ(rig.fifo->getCapacity(1000), c.capacity * 1000 / 48000);
            rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
            // Only the parked silence has been counted so far, so the counter shows the default
            // dispatch frame size.
            EXPECT_EQ(rig.fifo->getcurrentFrameCount(), c.dispatchFrame);

            // Room for one segment: a segmented write stores its first segment
            // and blocks, a single piece one sample shorter blocks at once.
            for (int fill = 0; fill < static_cast<int>(c.capacity) - c.segment; fill += c.segment) {
                ASSERT_EQ(rig.write(0, c.segment), ReturnCode::OK);
            }
            const std::int64_t before = rig.fifo->getDelay(48000);
            // Two full segments are the smallest write that is split; one sample less stays a
            // single piece and needs all its room at once.
            const int size = segmented ? 2 * c.segment : 2 * c.segment - 1;
            auto writer = std::async(std::launch::async, [&] { return rig.write(0, size); });
            // For a single piece one segment of room is still free here, so isFull tells of a
            // write that found no room, not of a queue filled to the last sample.
            ASSERT_TRUE(waitUntil([&] { return rig.fifo->isFull(); }));
            EXPECT_EQ(rig.fifo->getDelay(48000), segmented ? before + c.segment : before);

            const auto flushed = std::chrono::steady_clock::now();
            rig.fifo->flush();
            ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
            EXPECT_LT(std::chrono::steady_clock::now() - flushed, 1s);
            // A split write with its first segment stored reports that the rest failed, while a
            // cut-off single piece counts as written.
            EXPECT_EQ(writer.get(), segmented ? ReturnCode::E_IO : ReturnCode::OK);
            EXPECT_FALSE(rig.fifo->isFull());
        }
    }
}

// Whatever the feed mode, a drain must send what is queued, and with an empty queue it must still
// finish. 5500 samples at the default 1000 per frame also leave a last frame of 500.
TEST(AudioFifoTest, DrainSendsEveryQueuedSampleInEveryMode) {
    struct Case {
        SilenceFeedMode mode;
        int queued;
    };
    const Case cases[] = {{SilenceFeedMode::FEED_WHEN_EMPTY, 5500},
                          {SilenceFeedMode::SILENCE_ONLY, 5500},
                          {SilenceFeedMode::WAIT_FOR_DATA, 5500},
                          {SilenceFeedMode::WAIT_FOR_DATA, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << ", " << c.queued);
        vela::test::LogCapture logs;
        Rig rig(48000);
        rig.startParked(c.mode);
        for (int first = 0; first < c.queued; first += 1100) {
            ASSERT_EQ(rig.write(first, 1100), ReturnCode::OK);
        }
        auto drain = std::async(std::launch::async, [&] { rig.fifo->drain(true); });
        // Until this, the dispatcher sits in the capture with the silent frame, so the drain
        // cannot get to the queue.
        rig.capture.sink()->setHold(false);
        ASSERT_EQ(drain.wait_for(5s), std::future_status::ready);

        expectRamp(rig.capture.samples(), 0, c.queued);
        EXPECT_EQ(rig.fifo->getDelay(48000), 0);
        // Halted (the frame size is accepted only then), and both sinks stopped.
        EXPECT_EQ(rig.fifo->setDispatchFrameSize(0), ReturnCode::OK);
        EXPECT_EQ(rig.write(0, 10), ReturnCode::E_BADSTATE);
        // The capture must refuse frames as well, which shows that the drain was passed on to the
        // sink.
        AudioFrame frame = ramp(rig.format, 0, 10);
        EXPECT_EQ(rig.capture.sink()->writeFrame(frame), ReturnCode::E_BADSTATE);

        // A drained chain is not restarted.
        const std::int64_t sent = rig.fifo->getcurrentFrameCount();
        rig.fifo->startDispatcher();
        EXPECT_EQ(logs.count("cannot start dispatcher in state 2", Poco::Message::PRIO_ERROR), 1) << logs.dump();
        // Time for a wrongly started dispatcher to send something, which would raise the counter.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rig.fifo->getcurrentFrameCount(), sent);
        EXPECT_EQ(rig.fifo->setDispatchFrameSize(0), ReturnCode::OK);
    }
}

// A write followed at once by a drain, while the dispatcher waits for data:
// the wake-up may see the drain before the data, and must still send it.
TEST(AudioFifoTest, DrainRightAfterAWriteToAnIdleDispatcherSendsTheWrite) {
    // The order in which the dispatcher sees the two events depends on timing, so a single round
    // would seldom hit the critical one.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Rig rig(4800);
        rig.fifo->setSilenceFeedMode(SilenceFeedMode::WAIT_FOR_DATA);
        rig.fifo->startDispatcher();
        // Usually long enough for the dispatcher to be waiting for data before the write arrives.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(rig.write(0, 17), ReturnCode::OK);
        rig.fifo->drain(true);
        expectRamp(rig.capture.samples(), 0, 17);
        // A fatal failure inside expectRamp leaves only that function, so the loop has to be ended
        // here.
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(AudioFifoTest, FlushEndsAWaitingDrain) {
    Rig rig(48000);
    rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
    ASSERT_EQ(rig.write(0, 1000), ReturnCode::OK);
    // The dispatcher stays in the held capture, so the drain cannot complete.
    auto drain = std::async(std::launch::async, [&] { rig.fifo->drain(false); });
    // Shows that the drain really is waiting; otherwise the flush would have nothing to end.
    ASSERT_EQ(drain.wait_for(100ms), std::future_status::timeout);

    const auto flushed = std::chrono::steady_clock::now();
    rig.fifo->flush(); // releases the capture's hold on its way down
    ASSERT_EQ(drain.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - flushed, 1s);
    EXPECT_EQ(rig.write(0, 10), ReturnCode::E_BADSTATE);
}

TEST(AudioFifoTest, AFlushEndsADispatcherWaitingForData) {
    vela::test::LogCapture logs;
    Rig rig(48000);
    rig.fifo->setSilenceFeedMode(SilenceFeedMode::WAIT_FOR_DATA);
    rig.fifo->startDispatcher();
    std::this_thread::sleep_for(100ms); // the dispatcher waits for data
    rig.fifo->flush();
    // The interrupted read shows up as this log line, which tells that the dispatcher left its
    // wait and took the error path.
    EXPECT_TRUE(waitUntil([&] { return logs.contains("failed to read from fifo. error=-1"); })) << logs.dump();
    // The failed read must not be counted or replaced by silence.
    EXPECT_EQ(rig.fifo->getcurrentFrameCount(), 0);
}

// Metadata goes with the first frame whose end reaches the number of samples queued ahead of it.
// With 1000 queued, frame 0 ends at 1000 and carries the title; with 1001 it falls one short, so
// frame 1 does.
TEST(AudioFifoTest, MetadataRidesOnTheFrameEndingBeforeItsFirstSample) {
    enum Action { NOTHING, CLEAR, DROP_ONE };
    struct Case {
        const char* name;
        int queued;
        Action action; ///< after the titled frame is written
        std::size_t frameIndex;
    };
    const Case cases[] = {
        {"empty FIFO", 0, NOTHING, 0},
        {"1000 queued", 1000, NOTHING, 0},
        {"1001 queued", 1001, NOTHING, 1},
        // Samples cleared or dropped count too: the title must not come late.
        {"1001 queued, cleared", 1001, CLEAR, 0},
        {"1001 queued, one dropped", 1001, DROP_ONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(48000);
        ASSERT_EQ(rig.fifo->setDispatchFrameSize(1000), ReturnCode::OK);
        rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
        if (c.queued > 0) {
            ASSERT_EQ(rig.write(0, c.queued), ReturnCode::OK);
        }
        if (c.action == CLEAR) {
            ASSERT_EQ(rig.write(c.queued, 500, {{"title", "next"}}), ReturnCode::OK);
            // Drops the queue, including the titled samples, while the title stays pending. The
            // 1501 cleared samples count as passed, so the very next frame carries it.
            rig.fifo->clear();
            ASSERT_EQ(rig.write(c.queued + 500, 1500), ReturnCode::OK);
        } else {
            // With -1, frame 0 uses up 1001 samples and so reaches the title's position. 0 is
            // accepted and changes nothing.
            ASSERT_EQ(rig.fifo->adjustDelay(c.action == DROP_ONE ? -1 : 0), ReturnCode::OK);
            ASSERT_EQ(rig.write(c.queued, 1500, {{"title", "next"}}), ReturnCode::OK);
        }
        rig.capture.sink()->setHold(false);
        ASSERT_TRUE(rig.capture.waitForFrames(c.frameIndex + 1, 5s));
        std::this_thread::sleep_for(20ms);

        const auto frames = rig.capture.frames();
        for (std::size_t f = 0; f < frames.size(); ++f) {
            // Looks at every frame, so a title that is repeated or comes late fails as well as a
            // missing one.
            EXPECT_EQ(frames[f].metadata.count("title"), f == c.frameIndex ? 1u : 0u) << "frame " << f;
        }
    }
}

TEST(AudioFifoTest, AShortFrameIsSentAsItIsThenSilence) {
    Rig rig(48000);
    ASSERT_EQ(rig.fifo->setDispatchFrameSize(1000), ReturnCode::OK);
    rig.startParked(SilenceFeedMode::FEED_WHEN_EMPTY);
    // Here silence is part of what is checked, so the capture has to keep it, the parked frame
    // included.
    rig.capture.setSkipSilence(false);
    ASSERT_EQ(rig.write(0, 300), ReturnCode::OK);
    rig.capture.stopAfter(3); // the parked silence, the 300 samples, then silence
    rig.capture.sink()->setHold(false);
    ASSERT_TRUE(rig.capture.waitForFrames(3, 5s));

    const auto frames = rig.capture.frames();
    // A frame that can only be partly filled is neither padded nor held back until more data
    // arrives.
    EXPECT_EQ(frames[1].samples, 300);
    expectRamp(frames[1].data, 0, 300);
    EXPECT_EQ(frames[2].samples, 1000);
    // 1000 samples times two channels.
    EXPECT_EQ(std::count(frames[2].data.begin(), frames[2].data.end(), 0), 2000);
}

TEST(AudioFifoTest, WritesAreRefusedUntilStartAndStartOnlyOnce) {
    vela::test::LogCapture logs;
    Rig rig(48000);
    // Before the start, a write fails at once instead of queuing. 100 samples take the
    // single-piece path and 5000 the segmented one, each with its own log line.
    EXPECT_EQ(rig.write(0, 100), ReturnCode::E_IO);
    EXPECT_EQ(logs.count("cannot write frame. state=2", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(logs.count("erro writing frame.", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(rig.write(0, 5000), ReturnCode::E_IO);
    EXPECT_EQ(logs.count("erro writing segmented frame.", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(rig.fifo->getDelay(48000), 0);

    rig.startParked(SilenceFeedMode::WAIT_FOR_DATA);
    // The dispatcher already runs, so a second start only logs an error and leaves the FIFO
    // working, as the write below shows.
    rig.fifo->startDispatcher();
    EXPECT_EQ(logs.count("cannot start dispatcher in state 0", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(rig.fifo->setDispatchFrameSize(100), ReturnCode::E_BADSTATE);
    EXPECT_EQ(rig.write(0, 100), ReturnCode::OK);
    EXPECT_EQ(rig.fifo->getDelay(48000), 100);
}

// Walks through refused arguments and frames, with the nearest accepted value beside some of them.
// After each group of refused writes the delay must still be zero, so nothing was stored in part.
TEST(AudioFifoTest, BadInputIsRefused) {
    EXPECT_THROW(AudioFifo(kStereo48k, 15), vela::InvalidArgumentsException);
    EXPECT_NO_THROW(AudioFifo(kStereo48k, 16));
    AudioFrame noRate = ramp(kStereo48k, 0, 10);
    noRate.frame->sample_rate = 0; // formats read from frames take any rate
    EXPECT_THROW(AudioFifo(FrameFormat(noRate.frame), 4800), vela::InvalidArgumentsException);

    vela::test::LogCapture logs;
    Rig rig(48000);
    // Sizes and thresholds.
    EXPECT_EQ(rig.fifo->setDispatchFrameSize(-1), ReturnCode::E_BADVAL);
    // The dispatch frame must be smaller than the capacity: 48000 is refused and 47999 accepted.
    EXPECT_EQ(rig.fifo->setDispatchFrameSize(48000), ReturnCode::E_BADVAL);
    EXPECT_EQ(rig.fifo->setDispatchFrameSize(47999), ReturnCode::OK);
    // 0 brings back the default size; the 1000-sample frame checked further down depends on this
    // call.
    EXPECT_EQ(rig.fifo->setDispatchFrameSize(0), ReturnCode::OK);
    // A discard threshold may equal the capacity but not exceed it.
    EXPECT_EQ(rig.fifo->setNonBlockingMode(true, 48001), ReturnCode::E_BADVAL);
    EXPECT_EQ(logs.count("value for discard threshold is greater then FIFO capacity (48001/48000)",
                         Poco::Message::PRIO_ERROR),
              1);
    // No time base to convert to, so the answer is -1 and not a division by zero.
    EXPECT_EQ(rig.fifo->getCapacity(0), -1);
    EXPECT_EQ(rig.fifo->getCapacity(1000), 1000);
    rig.fifo->setSilenceFeedMode(SilenceFeedMode::SILENCE_ONLY);
    // Refused in SILENCE_ONLY, and accepted below once the mode has changed.
    EXPECT_EQ(rig.fifo->adjustDelay(1), ReturnCode::E_BADSTATE);

    // A value outside the modes behaves as FEED_WHEN_EMPTY.
    rig.fifo->setSilenceFeedMode(static_cast<SilenceFeedMode>(7));
    EXPECT_EQ(rig.fifo->adjustDelay(1), ReturnCode::OK);
    rig.startParked(static_cast<SilenceFeedMode>(7));
    rig.capture.setSkipSilence(false);
    rig.capture.stopAfter(3);
    rig.capture.sink()->setHold(false);
    ASSERT_TRUE(rig.capture.waitForFrames(3, 5s));
    // Nothing was written, so a third frame can only be silence; a FIFO waiting for data would
    // never get this far.
    EXPECT_EQ(rig.capture.frames()[2].samples, 1000);

    // Another format: nothing is stored.
    const FrameFormat mono(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    AudioFrame frame = ramp(mono, 0, 100);
    EXPECT_EQ(rig.fifo->writeFrame(frame), ReturnCode::E_BADVAL);
    // The message names both formats in full, the configured one first, so the log alone shows
    // what differs.
    const std::string expected =
        "input frame format changed!\nconfig:\n" + kStereo48k.toString() + "\n\ninput:\n" + mono.toString() + "\n";
    EXPECT_EQ(logs.count(expected, Poco::Message::PRIO_ERROR), 1) << logs.dump();

    // Samples announced without buffers.
    AudioFrame empty;
    empty.frame->format = kStereo48k.avSampleFormat();
    empty.frame->sample_rate = 48000;
    vela::compat::setFrameLayout(empty.frame, kStereo48k.avChannelLayout(), 2);
    // The format matches the FIFO's, so the frame passes that comparison and has to be caught for
    // its lack of data. Copying 100 samples would read through null pointers.
    empty.frame->nb_samples = 100;
    EXPECT_EQ(rig.fifo->writeFrame(empty), ReturnCode::E_BADVAL);
    EXPECT_EQ(rig.fifo->getDelay(48000), 0);

    // No FFmpeg frame at all.
    AudioFrame taken(std::move(empty));
    EXPECT_EQ(rig.fifo->writeFrame(empty), ReturnCode::E_BADVAL);
    // A missing frame is reported by the same message as a changed format, with "no frame" in
    // place of the input's description.
    EXPECT_EQ(logs.count("input:\nno frame\n", Poco::Message::PRIO_ERROR), 1) << logs.dump();
    EXPECT_EQ(rig.fifo->getDelay(48000), 0);
}

} // namespace
