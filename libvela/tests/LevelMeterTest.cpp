// ctest-labels: threads portable
#include "audio/LevelMeter.h"

#include "Exception.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using vela::AudioFrame;
using vela::ChannelId;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::LevelMeter;
using vela::ReturnCode;
using vela::SampleFormat;

// A frame whose channel c holds the constant `amplitude[c]` (full-scale units).
AudioFrame constantFrame(const FrameFormat& format, int nbSamples, std::vector<double> amplitude) {
    // The silent frame supplies buffers of the right layout, which the loops then overwrite. The
    // amplitude vector needs an entry for each channel, as the index is not checked.
    AudioFrame frame = vela::test::makeFrame(format, nbSamples, 0, vela::test::SamplePattern::SILENCE);
    const int channels = format.numChannels();
    for (int c = 0; c < channels; ++c) {
        for (int k = 0; k < nbSamples; ++k) {
            const double a = amplitude[static_cast<std::size_t>(c)];
            switch (format.sampleFormat()) {
            // Interleaved samples share data[0]: in stereo, sample 3 of channel 1 sits at 3 * 2 +
            // 1 = 7.
            case SampleFormat::S16I:
                // 0.5 becomes 16384. Amplitudes must stay below 1.0, which would give 32768, one
                // more than int16_t holds.
                reinterpret_cast<std::int16_t*>(frame.frame->data[0])[k * channels + c] =
                    static_cast<std::int16_t>(std::lround(a * 32768));
                break;
            // Planar formats keep one buffer per channel, so the index is the sample number alone.
            case SampleFormat::S16P:
                reinterpret_cast<std::int16_t*>(frame.frame->extended_data[c])[k] =
                    static_cast<std::int16_t>(std::lround(a * 32768));
                break;
            // Float samples already use full-scale units and need no factor.
            case SampleFormat::FLTP:
                reinterpret_cast<float*>(frame.frame->extended_data[c])[k] = static_cast<float>(a);
                break;
            default:
                // Does not stop the run: the test is marked failed and the frame is returned
                // silent.
                ADD_FAILURE() << "no constant frames of this format";
            }
        }
    }
    return frame;
}

// Amplitude ratio for a level in dB: -20 gives 0.1, and -10 gives about 0.316.
double dbToLevel(double db) {
    return std::pow(10.0, db / 20.0);
}

TEST(LevelMeterTest, ConstructionRefusesBadWindowsAndFormats) {
    const FrameFormat s16(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    // The last value is too long rather than too short: 2^30 ms at 48 samples per ms is
    // 51539607552 samples, more than a 32-bit int holds.
    for (const int windowMs : {0, -1, -100, 1 << 30}) {
        // Catching by hand lets the message be compared, which EXPECT_THROW alone does not do.
        // Reaching the line after the constructor means nothing was thrown.
        try {
            LevelMeter meter(s16, windowMs);
            ADD_FAILURE() << windowMs;
        } catch (const vela::InvalidArgumentsException& e) {
            EXPECT_STREQ("bad measurement/decay window", e.what());
        }
    }
    try {
        // The window of 10 ms is valid, so only the sample format can cause the refusal.
        LevelMeter meter(FrameFormat(ChannelLayout::STEREO, SampleFormat::S32I, 48000), 10);
        ADD_FAILURE();
    } catch (const vela::UnsupportedException& e) {
        EXPECT_STREQ("unsupported sample format: S32I", e.what());
    }
}

TEST(LevelMeterTest, ConstantHalfScaleGivesHalfRmsAndMinusSixDb) {
    // One interleaved, one planar and one float format must all give the same figures.
    static const SampleFormat formats[] = {SampleFormat::S16I, SampleFormat::S16P, SampleFormat::FLTP};
    for (const SampleFormat sampleFormat : formats) {
        SCOPED_TRACE(vela::getSampleFormatName(sampleFormat));
        const FrameFormat format(ChannelLayout::STEREO, sampleFormat, 48000);
        LevelMeter meter(format, 1); // 48 samples
        // 509 samples: ten windows and a partial one, in odd-sized frames.
        for (const int n : {7, 101, 401}) {
            auto frame = constantFrame(format, n, {0.5, 0.25});
            ASSERT_EQ(ReturnCode::OK, meter.writeFrame(frame));
        }
        const auto left = meter.getLevels(ChannelId::FRONT_LEFT);
        // 509 = 10 * 48 + 29, so windows span frame borders and the last 29 samples are not
        // published yet.
        EXPECT_EQ(10, left.windows);
        // The RMS of a constant signal is its amplitude. The tolerance can be this tight because
        // 0.5 and 0.25 are exact both as 16-bit samples and as floats.
        EXPECT_NEAR(0.5, left.rms, 1e-12);
        // rms is linear but peak is in dB: 20 * log10(0.5) = -6.0206, and 0.25 gives -12.0412.
        EXPECT_NEAR(-6.0206, left.peak, 1e-4);
        const auto right = meter.getLevels(ChannelId::FRONT_RIGHT);
        EXPECT_NEAR(0.25, right.rms, 1e-12);
        EXPECT_NEAR(-12.0412, right.peak, 1e-4);
        const auto all = meter.getLevels(ChannelId::ALL);
        // ALL adds the channel powers: sqrt(0.3125) is about 0.559. Its peak is that of the
        // loudest channel, and its window count is not summed over channels.
        EXPECT_NEAR(std::sqrt(0.25 + 0.0625), all.rms, 1e-12);
        EXPECT_NEAR(-6.0206, all.peak, 1e-4);
        EXPECT_EQ(10, all.windows);
    }
}

// Two equal channels at 0.5 give sqrt(0.25 + 0.25) = 0.7071, which is neither their mean (0.5) nor
// their sum (1.0).
TEST(LevelMeterTest, AllIsTheRootSumSquareOfTheChannels) {
    const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    LevelMeter meter(format, 1);
    auto frame = constantFrame(format, 48, {0.5, 0.5});
    EXPECT_EQ(meter.writeFrame(frame), ReturnCode::OK);
    EXPECT_NEAR(0.7071, meter.getLevels(ChannelId::ALL).rms, 1e-4);
}

TEST(LevelMeterTest, WindowIsMillisecondsTimesWholeKilohertz) {
    // The rate is cut to whole kilohertz before multiplying: 44100 Hz counts as 44 samples per ms,
    // so 100 ms is 4400 samples and not 4410; 22050 Hz likewise gives 2200.
    static const struct {
        int rate;
        int windowMs;
        int samples;
    } cases[] = {{48000, 1, 48}, {44100, 100, 4400}, {22050, 100, 2200}, {8000, 3, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const FrameFormat format(ChannelLayout::MONO, SampleFormat::S16I, c.rate);
        LevelMeter meter(format, c.windowMs);
        // One sample short publishes nothing, and the single sample that follows completes the
        // window. Together they pin the length exactly.
        auto almost = constantFrame(format, c.samples - 1, {0.5});
        EXPECT_EQ(meter.writeFrame(almost), ReturnCode::OK);
        EXPECT_EQ(0, meter.getLevels(ChannelId::ALL).windows);
        auto one = constantFrame(format, 1, {0.5});
        EXPECT_EQ(meter.writeFrame(one), ReturnCode::OK);
        EXPECT_EQ(1, meter.getLevels(ChannelId::ALL).windows);
        // A whole window in one frame counts once, which also shows that the count restarted at
        // zero.
        auto two = constantFrame(format, c.samples, {0.5});
        EXPECT_EQ(meter.writeFrame(two), ReturnCode::OK);
        EXPECT_EQ(2, meter.getLevels(ChannelId::ALL).windows);
    }
}

TEST(LevelMeterTest, SilentWindowPublishesZeroAndMinusInfinity) {
    const FrameFormat format(ChannelLayout::MONO, SampleFormat::FLTP, 48000);
    LevelMeter meter(format, 1);
    auto frame = constantFrame(format, 48, {0.0});
    EXPECT_EQ(meter.writeFrame(frame), ReturnCode::OK);
    const auto levels = meter.getLevels(ChannelId::ALL);
    EXPECT_EQ(1, levels.windows);
    EXPECT_EQ(0.0, levels.rms);
    // The logarithm of zero is minus infinity; the sign test is needed because isinf accepts both
    // signs.
    EXPECT_TRUE(std::isinf(levels.peak) && levels.peak < 0);
}

TEST(LevelMeterTest, MonoMeterHasNoFrontChannels) {
    LevelMeter meter(FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000), 10);
    for (const ChannelId id : {ChannelId::FRONT_LEFT, ChannelId::FRONT_RIGHT}) {
        try {
            meter.getLevels(id);
            ADD_FAILURE();
        } catch (const vela::NotFoundException& e) {
            // Comparing a std::string with what() compares the characters, not the pointers.
            EXPECT_EQ("channel not found: " + vela::getChannelName(id), e.what());
        }
    }
    // The message check above uses getChannelName on its own expected side, so the literal name is
    // pinned separately here.
    EXPECT_EQ("front_left", vela::getChannelName(ChannelId::FRONT_LEFT));
    EXPECT_NO_THROW(meter.getLevels(ChannelId::ALL));
}

TEST(LevelMeterTest, ThresholdReportsAboveAtOnceAndBelowAfterAWindow) {
    // Must exist before the threshold is enabled, since that call writes the log line looked for
    // below.
    vela::test::LogCapture logs;
    const FrameFormat format(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    LevelMeter meter(format, 1); // 48 samples
    std::vector<std::pair<bool, double>> calls;
    meter.enableLevelThreshold(-20.0, [&](bool above, double level) { calls.emplace_back(above, level); });
    EXPECT_TRUE(logs.contains("Enable level threshold: level=-20.000000dB")) << logs.dump();

    // A frame is a third of the 48-sample window, so it takes three quiet frames in a row to
    // report below.
    auto loud = constantFrame(format, 16, {dbToLevel(-10)});
    auto quiet = constantFrame(format, 16, {dbToLevel(-30)});
    static const struct {
        bool loud;
        // Total calls so far, so an unchanged number means that the frame reported nothing.
        std::size_t callsAfter;
    } steps[] = {
        {false, 0},                         // below while not above: nothing
        {true, 1},                          // above at once
        {false, 1}, {false, 1}, {true, 1},  // restarts the count
        {false, 1}, {false, 1}, {false, 2}, // 48 samples below: one window
        {false, 2},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(meter.writeFrame(steps[i].loud ? loud : quiet), ReturnCode::OK);
        EXPECT_EQ(steps[i].callsAfter, calls.size());
    }
    ASSERT_EQ(2u, calls.size());
    EXPECT_TRUE(calls[0].first);
    // The tolerance covers rounding to 16 bits: -30 dB is 1036.2 steps, stored as 1036, or about
    // -30.002 dB.
    EXPECT_NEAR(-10.0, calls[0].second, 0.01);
    EXPECT_FALSE(calls[1].first);
    EXPECT_NEAR(-30.0, calls[1].second, 0.01);

    // A second enable keeps the state: still below, a loud frame reports again.
    calls.clear();
    meter.enableLevelThreshold(-20.0, [&](bool above, double level) { calls.emplace_back(above, level); });
    EXPECT_EQ(meter.writeFrame(loud), ReturnCode::OK);
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0].first);
}

TEST(LevelMeterTest, WrongFramesThrowAndReachNoSink) {
    const FrameFormat fltp(ChannelLayout::STEREO, SampleFormat::FLTP, 48000);
    auto meter = std::make_shared<LevelMeter>(fltp, 1);
    auto sink = std::make_shared<vela::test::RecordingFrameStage>("S");
    meter->setFrameSink(sink);

    // Each row differs from the meter's format in one property only, so each message has a single
    // possible cause.
    static const struct {
        FrameFormat format;
        const char* error;
    } cases[] = {
        {FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000), "wrong sample format"},
        {FrameFormat(ChannelLayout::MONO, SampleFormat::FLTP, 48000), "wrong number of channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto wrong = vela::test::makeFrame(c.format, 48);
        try {
            // The comparison is not reached when writeFrame throws as expected; a normal return
            // runs into the failure below.
            EXPECT_EQ(meter->writeFrame(wrong), ReturnCode::OK);
            ADD_FAILURE();
        } catch (const vela::InvalidArgumentsException& e) {
            EXPECT_STREQ(c.error, e.what());
        }
        // The format check comes before both measuring and forwarding, so neither the sink nor the
        // window count changes.
        EXPECT_TRUE(sink->frames().empty());
        EXPECT_EQ(0, meter->getLevels(ChannelId::ALL).windows);
    }
    auto right = constantFrame(fltp, 48, {0.5, 0.5});
    EXPECT_EQ(ReturnCode::OK, meter->writeFrame(right));
    ASSERT_EQ(1u, sink->frames().size());
    // Equal data pointers show that the sink gets the same sample buffer and not a copy.
    EXPECT_EQ(right.frame->data[0], sink->frames()[0].frame->data[0]);
    // The count is in samples, and the two refused frames of 48 left it alone.
    EXPECT_EQ(48, meter->getcurrentFrameCount());
}

TEST(LevelMeterTest, StoppedSinkGivesBadStateAfterMeasuring) {
    const FrameFormat format(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    auto meter = std::make_shared<LevelMeter>(format, 1);
    auto sink = std::make_shared<vela::test::RecordingFrameStage>("S");
    meter->setFrameSink(sink);
    // Drained before the write, so the sink refuses the frame. Its code comes back through the
    // meter, yet the window is still counted because measuring happens first.
    sink->drain(false);
    auto frame = constantFrame(format, 48, {0.5});
    EXPECT_EQ(ReturnCode::E_BADSTATE, meter->writeFrame(frame));
    EXPECT_EQ(1, meter->getLevels(ChannelId::ALL).windows);
}

TEST(LevelMeterTest, ClearZeroesRmsAndWindowsAndKeepsThePeak) {
    const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16P, 48000);
    LevelMeter meter(format, 1);
    auto frame = constantFrame(format, 72, {0.5, 0.25}); // one and a half windows
    EXPECT_EQ(meter.writeFrame(frame), ReturnCode::OK);
    meter.clear();
    for (const ChannelId id : {ChannelId::FRONT_LEFT, ChannelId::FRONT_RIGHT, ChannelId::ALL}) {
        const auto levels = meter.getLevels(id);
        EXPECT_EQ(0, levels.windows);
        EXPECT_EQ(0.0, levels.rms);
    }
    // The peak outlives clear(), unlike rms and windows, and still shows 0.5 as -6.0206 dB.
    EXPECT_NEAR(-6.0206, meter.getLevels(ChannelId::FRONT_LEFT).peak, 1e-4);
    // The half window before the clear does not count towards the next one.
    auto partial = constantFrame(format, 47, {0.5, 0.25});
    // 47 samples are one short of a window; with the 24 left over from before the clear they would
    // have completed one.
    EXPECT_EQ(meter.writeFrame(partial), ReturnCode::OK);
    EXPECT_EQ(0, meter.getLevels(ChannelId::ALL).windows);
}

TEST(LevelMeterTest, CallbackReplacedAndLevelsReadWhileFramesFlow) {
    const FrameFormat format(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    LevelMeter meter(format, 1);
    // Atomic because the callbacks count on the writer thread while the main thread replaces them.
    std::atomic<int> calls{0};
    meter.enableLevelThreshold(-20.0, [&](bool, double) { ++calls; });
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // About -6 dB and -60 dB, on either side of the -20 dB threshold. Each frame is one full
        // window, so a single quiet frame is enough to report below.
        auto loud = constantFrame(format, 48, {0.5});
        auto quiet = constantFrame(format, 48, {0.001});
        // Starting loud matters: a quiet first frame would change no state and make no call. In
        // this order each of the 2000 frames crosses the threshold once.
        for (int i = 0; i < 2000; ++i)
            EXPECT_EQ(meter.writeFrame(i % 2 ? quiet : loud), ReturnCode::OK);
        done = true;
    });
    while (!done) {
        // Each replacement adds to the same counter, so the total does not depend on which
        // callback is in place. A lost crossing state, by replacement or by clear(), would change
        // it.
        meter.enableLevelThreshold(-20.0, [&](bool, double) { ++calls; });
        meter.getLevels(ChannelId::ALL);
        meter.clear();
    }
    // Joining first makes the total final and keeps the captured locals alive until the writer has
    // ended.
    writer.join();
    EXPECT_EQ(2000, calls.load());
}

} // namespace
