// ctest-labels: threads
// ctest-batch
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameInspector.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/NullFrameSink.h"

#include "FrameFactory.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::FrameFormat;
using vela::FrameInspector;
using vela::ReturnCode;
using vela::test::LogCapture;

// At 48000 Hz the usual 480 samples last 10 ms, a figure the paced test below relies on.
const FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

// Timestamps of one frame, in units of the inspector's time base and not in a fixed unit of time.
struct Timing {
    std::int64_t pts;
    std::int64_t dts;
    std::int64_t duration;
};

// Builds a frame with free choice of timestamps. The duration is set apart from the sample count,
// so a test can let the two disagree.
AudioFrame frameAt(const Timing& timing, int samples = 480) {
    AudioFrame frame = vela::test::makeFrame(kFormat, samples, timing.pts);
    frame.frame->pkt_dts = timing.dts;
    frame.frame->pkt_duration = timing.duration;
    return frame;
}

// The expected timestamp is the previous one plus the previous duration; the first frame has
// nothing to be compared with. After a jump the new value becomes the base: 0 + 480 expects 480
// and gets 580, but then 580 + 480 = 1060 fits again, hence one warning. DTS is followed
// separately in the same way: 1000 + 480 = 1480 against 1400 gives -80.
TEST(FrameInspectorTest, WarnsWhereTimestampsDoNotContinue) {
    struct Case {
        const char* name;
        std::vector<Timing> frames;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"continuous", {{0, 0, 480}, {480, 480, 480}, {960, 960, 480}}, {}},
        {"pts jump warns once",
         {{0, 0, 480}, {580, 480, 480}, {1060, 960, 480}},
         {"unexpected PTS. expected=480 got=580 diff=100 us"}},
        {"dts behind", {{0, 1000, 480}, {480, 1400, 480}}, {"unexpected DTS. expected=1480 got=1400 diff=-80 us"}},
        {"zero duration warns whenever pts moves",
         {{0, 0, 0}, {480, 0, 0}, {480, 0, 0}, {960, 0, 0}},
         {"unexpected PTS. expected=0 got=480 diff=480 us", "unexpected PTS. expected=480 got=960 diff=480 us"}},
        {"large timestamps print in full",
         {{8589934592LL, 0, 480}, {8589935072LL + 7, 480, 480}},
         {"unexpected PTS. expected=8589935072 got=8589935079 diff=7 us"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A new inspector for each case, so the last timestamps of one case do not become the
        // expectation of the next.
        FrameInspector inspector("inspector-report");
        for (const auto& timing : c.frames) {
            AudioFrame frame = frameAt(timing);
            // An irregular timestamp is reported but does not make the write fail.
            ASSERT_EQ(inspector.writeFrame(frame), ReturnCode::OK);
        }
        EXPECT_EQ(log.texts("inspector-report"), c.warnings);
        for (const auto& record : log.records()) {
            if (record.logger == "inspector-report") {
                EXPECT_EQ(record.priority, Poco::Message::PRIO_WARNING);
            }
        }
    }
}

// The rates are samples divided by elapsed time, which explains the special values: 0 / 0 is NaN
// before the first frame, and 480 / 0 is infinite after it, since a single frame spans no time
// yet.
TEST(FrameInspectorTest, StatsBeforeAndAfterTheFirstFrames) {
    FrameInspector inspector("inspector-stats");
    vela::FrameInspectorStats stats = inspector.getStats();
    EXPECT_EQ(stats.frames, 0);
    EXPECT_EQ(stats.samples, 0);
    EXPECT_EQ(stats.streamTimeUs, 0);
    EXPECT_EQ(stats.wallTimeUs, 0);
    EXPECT_EQ(stats.driftUs, 0);
    EXPECT_TRUE(std::isnan(stats.streamSampleRate));
    EXPECT_TRUE(std::isnan(stats.wallSampleRate));

    // The duration of 48000 is far longer than its 480 samples, so that the next frame can start
    // at 48000 without a gap in the timestamps.
    AudioFrame first = frameAt({0, 0, 48000}, 480);
    ASSERT_EQ(inspector.writeFrame(first), ReturnCode::OK);
    stats = inspector.getStats();
    EXPECT_EQ(stats.frames, 1);
    EXPECT_EQ(stats.samples, 480);
    EXPECT_EQ(stats.streamTimeUs, 0);
    EXPECT_EQ(stats.wallTimeUs, 0);
    EXPECT_TRUE(std::isinf(stats.streamSampleRate));
    EXPECT_TRUE(std::isinf(stats.wallSampleRate));

    AudioFrame second = frameAt({48000, 48000, 480}, 480);
    ASSERT_EQ(inspector.writeFrame(second), ReturnCode::OK);
    EXPECT_EQ(inspector.getStats().streamTimeUs, 48000LL * 1000000); // time base 1/1: seconds
    // The new time base also applies to frames already seen: the same distance of 48000 units
    // shrinks from 48000 s to 48000 / 48000 = 1 s.
    inspector.setTimeBase(vela::Rational(1, 48000));
    stats = inspector.getStats();
    EXPECT_EQ(stats.streamTimeUs, 1000000);
    // Both frames count, 2 * 480 = 960 samples, over the one second between their timestamps.
    EXPECT_DOUBLE_EQ(stats.streamSampleRate, 960.0);
    EXPECT_EQ(stats.driftUs, stats.streamTimeUs - stats.wallTimeUs);
    EXPECT_EQ(inspector.getcurrentFrameCount(), 960);
}

// A frame refused below is still counted: the statistics describe what reached the inspector,
// while the sink's return code goes back to the caller.
TEST(FrameInspectorTest, StoppedSinkRefusesButTheCountersMove) {
    auto below = std::make_shared<vela::FrameSinkAdapter>([](AudioFrame&) { return ReturnCode::OK; });
    below->flush();
    FrameInspector inspector("inspector-stopped");
    inspector.setFrameSink(below);
    AudioFrame frame = frameAt({0, 0, 480});
    EXPECT_EQ(inspector.writeFrame(frame), ReturnCode::E_BADSTATE);
    EXPECT_EQ(inspector.getStats().frames, 1);
    EXPECT_EQ(inspector.getStats().samples, 480);
}

// Sends 300 * 480 = 144000 samples, 3 s of audio, into a sink that takes them in real time. With
// arrivals 10 ms apart there are 299 intervals, so the expected rate is 144000 / 2.99, about 48160
// Hz and slightly above nominal. The limits leave room for that and for scheduling jitter.
TEST(FrameInspectorTest, WallClockRateFollowsAPacedSink) {
    FrameInspector inspector("inspector-paced");
    inspector.setFrameSink(std::make_shared<vela::NullFrameSink>(kFormat));
    std::atomic<bool> done{false};
    std::thread reader([&] { // statistics from another thread while frames flow
        while (!done) {
            (void)inspector.getStats();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 300; ++i) { // 3 s
        AudioFrame frame = frameAt({i * 480LL, i * 480LL, 480});
        ASSERT_EQ(inspector.writeFrame(frame), ReturnCode::OK);
    }
    // Must come before the join, because the reader loops until it sees this flag.
    done = true;
    reader.join();
    const vela::FrameInspectorStats stats = inspector.getStats();
    EXPECT_EQ(stats.frames, 300);
    EXPECT_GE(stats.wallSampleRate, 47000.0);
    EXPECT_LE(stats.wallSampleRate, 49500.0);
}

} // namespace
