// ctest-labels: threads
// ctest-batch
#include "Eventually.h"
#include "FrameFactory.h"
#include "RecordingStage.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/SilenceSource.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vela::AudioFrame;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::FrameSinkAdapter;
using vela::ReturnCode;
using vela::SampleFormat;
using vela::SilenceSource;

// Checks a SilenceSource in its two modes: readFrame writes one frame on the calling thread, while
// startFeeding has a feeder thread write frames until the source is stopped or destroyed. Both
// modes advance the same sample count, which also supplies the next frame's pts, so several checks
// compare that count with the number of 1500-sample frames a sink received. Such a comparison
// holds once stop(true) has joined the feeder; before that, the sink and the count may be a frame
// apart.
const FrameFormat kFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

// A sink that counts the frames written into it.
struct Counter {
    // Atomic because the feeder thread increments it while the test's thread polls it. It also
    // rules out copying a Counter, whose sink points back at it.
    std::atomic<int> frames{0};
    std::shared_ptr<FrameSinkAdapter> sink = std::make_shared<FrameSinkAdapter>([this](AudioFrame&) {
        ++frames;
        return ReturnCode::OK;
    });
};

template <typename Predicate> bool waitUntil(Predicate predicate) {
    return vela::test::eventually(predicate, 5s);
}

TEST(SilenceSourceTest, ReadFrameWritesSilenceWithSampleCountPts) {
    const SampleFormat formats[] = {SampleFormat::S16I, SampleFormat::S32I, SampleFormat::FLTP};
    for (SampleFormat sampleFormat : formats) {
        SCOPED_TRACE(vela::getSampleFormatName(sampleFormat));
        const FrameFormat format(ChannelLayout::STEREO, sampleFormat, 48000);
        SilenceSource source(format, 1500);
        auto sink = std::make_shared<vela::test::RecordingFrameStage>("sink");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(source.readFrame(sink), ReturnCode::OK);
        }
        EXPECT_EQ(source.getSampleCount(), 4500);

        const auto frames = sink->frames();
        // Fatal on a mismatch, because the loop below relies on the three recorded frames.
        ASSERT_EQ(frames.size(), 3u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const AVFrame* frame = frames[i].frame;
            // The pts is the number of samples written before the frame: 0, 1500 and 3000 here,
            // while the count already stands at 4500.
            EXPECT_EQ(frame->pts, static_cast<std::int64_t>(i) * 1500);
            EXPECT_EQ(frame->nb_samples, 1500);
            EXPECT_EQ(vela::FrameFormat(frame), format);
            EXPECT_EQ(vela::test::firstMismatch(frame, vela::test::SamplePattern::SILENCE), -1);
            EXPECT_TRUE(frames[i].metadata.empty());
        }
    }
}

TEST(SilenceSourceTest, ASecondStartChangesNothing) {
    Counter first;
    Counter second;
    SilenceSource source(kFormat, 1500);
    source.startFeeding(first.sink);
    source.startFeeding(second.sink);
    // Played in real time, 101 frames of 1500 samples at 48000 Hz last about 3.2 s, so the
    // five-second limit suffices even for a source that keeps that pace.
    ASSERT_TRUE(waitUntil([&] { return first.frames > 100; }));
    // The join makes both totals final; without it the feeder could add a frame between the two
    // reads below.
    source.stop(true);
    EXPECT_EQ(second.frames, 0);
    EXPECT_EQ(source.getSampleCount(), first.frames * 1500);

    // Pts and count run on after a stop.
    auto sink = std::make_shared<vela::test::RecordingFrameStage>("sink");
    const std::int64_t before = source.getSampleCount();
    EXPECT_EQ(source.readFrame(sink), ReturnCode::OK);
    EXPECT_EQ(sink->frames().at(0).frame->pts, before);
}

TEST(SilenceSourceTest, StopWithJoinWaitsForTheWriteInProgress) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
    // The wait releases the mutex, so the test can take it and set open while the feeder is still
    // held inside this write.
    auto sink = std::make_shared<FrameSinkAdapter>([&](AudioFrame&) {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        return ReturnCode::OK;
    });
    SilenceSource source(kFormat, 1500);
    source.startFeeding(sink);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return inside; }));
    }
    source.stop(false); // returns while the feeder is still in the sink
    // This stop has to block until the sink returns, so it runs on a second thread and leaves this
    // one free to open the sink.
    auto joined = std::async(std::launch::async, [&] { source.stop(true); });
    EXPECT_EQ(joined.wait_for(200ms), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    // Read after the join, so a feeder that was still running would show up as a higher count 20
    // ms later.
    const std::int64_t count = source.getSampleCount();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.getSampleCount(), count);

    // A finished feeder is joined by the next start.
    Counter counter;
    source.startFeeding(counter.sink);
    EXPECT_TRUE(waitUntil([&] { return counter.frames > 0; }));
}

TEST(SilenceSourceTest, DestroyingARunningSourceJoinsItsFeeder) {
    Counter counter;
    {
        SilenceSource source(kFormat, 1500);
        source.startFeeding(counter.sink);
        // Makes sure the feeder has reached the sink before the closing brace destroys the source.
        ASSERT_TRUE(waitUntil([&] { return counter.frames > 0; }));
    }
    const int frames = counter.frames;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.frames, frames);
}

TEST(SilenceSourceTest, BadArgumentsAreRefused) {
    EXPECT_THROW(SilenceSource(kFormat, 0), vela::InvalidArgumentsException);
    // No buffers can be allocated for frames without a sample format.
    EXPECT_THROW(SilenceSource(FrameFormat(ChannelLayout::STEREO, SampleFormat::NONE, 48000), 1500),
                 vela::InvalidArgumentsException);

    SilenceSource source(kFormat, 1500);
    EXPECT_THROW(source.readFrame(nullptr), vela::InvalidArgumentsException);
    EXPECT_THROW(source.startFeeding(nullptr), vela::InvalidArgumentsException);
    // The refused calls must not have advanced the count.
    EXPECT_EQ(source.getSampleCount(), 0);
}

} // namespace
