// ctest-batch
#include "FrameFactory.h"
#include "LogCapture.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "audio/NullFrameSink.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vela::AudioFrame;
using vela::NullFrameSink;
using vela::ReturnCode;

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

// Writes `frames` frames of 480 samples as fast as the sink takes them;
// returns when the last write returned.
Clock::time_point writeFrames(NullFrameSink& sink, int frames) {
    AudioFrame frame = vela::test::makeFrame(kFormat, 480);
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(sink.writeFrame(frame), ReturnCode::OK);
    }
    return Clock::now();
}

TEST(NullFrameSinkTest, FramesAreTakenAtThePaceOfRealTime) {
    NullFrameSink sink(kFormat);
    const auto start = Clock::now();
    const auto end = writeFrames(sink, 300); // 3 s of audio
    EXPECT_GE(end - start, 3000ms);
    EXPECT_LT(end - start, 4000ms);
}

TEST(NullFrameSinkTest, AnUnderrunIsLoggedOnceAndPacingRestartsFromThatWrite) {
    vela::test::LogCapture logs;
    NullFrameSink sink(kFormat);
    writeFrames(sink, 20);
    std::this_thread::sleep_for(1s);

    const auto restart = Clock::now();
    const auto end = writeFrames(sink, 50); // 0.5 s from the restart, not made up
    EXPECT_GE(end - restart, 500ms);
    EXPECT_LT(end - restart, 800ms);
    EXPECT_EQ(logs.count("underrun"), 1) << logs.dump();
    EXPECT_EQ(logs.count("underrun", Poco::Message::PRIO_NOTICE), 1);
}

TEST(NullFrameSinkTest, ARateOfZeroIsRefused) {
    AudioFrame frame = vela::test::makeFrame(kFormat, 10);
    frame.frame->sample_rate = 0;
    const vela::FrameFormat noRate(frame.frame); // formats read from frames take any rate
    EXPECT_THROW(NullFrameSink{noRate}, vela::InvalidArgumentsException);
}

} // namespace
