// ctest-labels: threads portable
// ctest-timeout: 300
#include "AudioSignal.h"
#include "Exception.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "audio/AudioResampler.h"
#include "ReturnCodePrinter.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>

namespace {

using vela::AudioFrame;
using vela::AudioResampler;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::ResampleAlgorithm;
using vela::ReturnCode;
using vela::SampleFormat;
using namespace vela::test;

// The usual input and output of the tests: 44.1 kHz in, 48 kHz out. Tests of matching rates use
// kStereo48 on both sides.
const FrameFormat kStereo44(ChannelLayout::STEREO, SampleFormat::S16I, 44100);
const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
const ResampleAlgorithm kBoth[] = {ResampleAlgorithm::QUICK, ResampleAlgorithm::SMOOTH};

const char* nameOf(ResampleAlgorithm algorithm) {
    return algorithm == ResampleAlgorithm::QUICK ? "QUICK" : "SMOOTH";
}

// A resampler writing into a recording stage.
struct ResamplerRig {
    ResamplerRig(ResampleAlgorithm algorithm, const FrameFormat& output = kStereo48)
        : resampler(std::make_shared<AudioResampler>(output, algorithm)),
          recorder(std::make_shared<RecordingFrameStage>("out")) {
        resampler->setFrameSink(recorder);
    }

    // Writes `samples` as frames of `frameSize`, each expected to give OK.
    void writeAll(const FrameFormat& format, const std::vector<std::int16_t>& samples, int frameSize) {
        // Samples per channel, as the vector is interleaved.
        const std::int64_t total = static_cast<std::int64_t>(samples.size()) / format.numChannels();
        for (std::int64_t at = 0; at < total; at += frameSize) {
            // The last frame holds what is left: 441000 samples in frames of 1024 end with one of
            // 680.
            const int n = static_cast<int>(std::min<std::int64_t>(frameSize, total - at));
            AudioFrame frame = makeFrameFrom(format, samples, at, n, at);
            // A failing ASSERT leaves only this helper; the calling test continues after it.
            ASSERT_EQ(resampler->writeFrame(frame), ReturnCode::OK) << "at " << at;
        }
    }

    // Counts samples per channel over all recorded frames, so the result compares directly with
    // input lengths. Samples still inside the converter are missing until a drain.
    std::int64_t outputSamples() const {
        std::int64_t total = 0;
        for (const AudioFrame& frame : recorder->frames()) {
            total += frame.frame->nb_samples;
        }
        return total;
    }

    std::shared_ptr<AudioResampler> resampler;
    std::shared_ptr<RecordingFrameStage> recorder;
};

// Converts ten seconds of a 1 kHz sine and checks timing, length, level and pitch of the result.
// The resampler is not initialized beforehand, so the first frame has to set the input format,
// which is logged once.
TEST(AudioResamplerTest, ConvertsASineTo48kHzWithConsecutiveTimestamps) {
    const std::vector<std::int16_t> input = sineSamples(2, 44100, 1000.0, 16384.0, 441000);
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        LogCapture logs;
        ResamplerRig rig(algorithm);
        rig.writeAll(kStereo44, input, 1024);
        EXPECT_EQ(logs.count("auto-initialize with first frame...", Poco::Message::PRIO_INFORMATION), 1);
        // The drain brings out the samples still held in the converter; the length check below
        // needs them.
        rig.resampler->drain(true);
        EXPECT_EQ(rig.recorder->sinkState(), vela::SinkState::STOPPED);

        const auto frames = rig.recorder->frames();
        std::vector<std::int16_t> output;
        std::int64_t pts = 0;
        for (const AudioFrame& frame : frames) {
            ASSERT_EQ(frame.frame->pts, pts);
            ASSERT_TRUE(FrameFormat(frame.frame) == kStereo48);
            // One output sample lasts 44100 time units, which fits a unit of 1/(44100 * 48000) s,
            // in which samples of both rates have whole lengths. A frame of 1024 samples would
            // last 45158400 units. The pts must be the running sum of these durations.
            EXPECT_EQ(frame.frame->pkt_duration, frame.frame->nb_samples * 44100LL);
            pts += frame.frame->pkt_duration;
            appendSamples(output, frame.frame);
        }
        const std::int64_t count = static_cast<std::int64_t>(output.size() / 2);
        // 441000 * 48000 / 44100 = 480000, with some room for the filter's start and end.
        EXPECT_NEAR(count, 480000, 64);
        EXPECT_EQ(rig.resampler->getcurrentFrameCount(), count);
        EXPECT_NEAR(ratioDb(rms(output), rms(input)), 0.0, 0.1);
        TempDir dir;
        writeRawS16(dir.path("out.raw"), output);
        // Samples passed on unconverted but played at 48 kHz would peak near 1088 Hz, well outside
        // the tolerance.
        EXPECT_NEAR(peakFrequency(dir.path("out.raw"), 48000, 2), 1000.0, 15.0);
    }
}

// With QUICK a one-off request is only held at first and takes effect once a full second of input
// has been written. Until then isCompensating() is true and the applied compensation stays 0.
TEST(AudioResamplerTest, QuickOneOffRequestWaitsForTheFirstSecond) {
    LogCapture logs;
    ResamplerRig rig(ResampleAlgorithm::QUICK);
    ASSERT_EQ(rig.resampler->initialize(kStereo44), 0);
    EXPECT_EQ(logs.count("resampler successfuly initialized.", Poco::Message::PRIO_INFORMATION), 1);
    ASSERT_EQ(rig.resampler->addCompensationFrames(441), ReturnCode::OK);
    const std::vector<std::int16_t> input = sineSamples(2, 44100, 440.0, 8000.0, 1024);
    std::int64_t written = 0;
    // 43 frames make 44032 samples, just short of a second, so the 44th write is the one that
    // applies the request. The checks come before each write and therefore still see it pending.
    while (written < 44100) {
        EXPECT_TRUE(rig.resampler->isCompensating()) << written;
        EXPECT_EQ(rig.resampler->getCurrentCompensation(), 0);
        AudioFrame frame = makeFrameFrom(kStereo44, input, 0, 1024, written);
        ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
        written += 1024;
    }
    EXPECT_FALSE(rig.resampler->isCompensating());
    // The applied amount is given in the fine time unit, not in samples: 441 * 48000 = 21168000.
    EXPECT_EQ(rig.resampler->getCurrentCompensation(), 21168000);

    // Requests add up; one made while another waits is noted.
    ASSERT_EQ(rig.resampler->addCompensationFrames(-441), ReturnCode::OK);
    ASSERT_EQ(rig.resampler->addCompensationFrames(-100), ReturnCode::OK);
    // Only the second of the two requests finds one waiting, so the message appears once and names
    // the earlier amount: 441 samples at 44100 Hz are 10 ms.
    EXPECT_EQ(
        logs.count("requested compensation with -441 samples / -10.0ms still remaining", Poco::Message::PRIO_NOTICE), 1)
        << logs.dump();
    for (int i = 0; i < 44; ++i) {
        AudioFrame frame = makeFrameFrom(kStereo44, input, 0, 1024, written);
        ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
        written += 1024;
    }
    // The value adds up over corrections. Both requests are applied together as -541 samples,
    // leaving 441 - 541 = -100 samples, or -4800000 units.
    EXPECT_EQ(rig.resampler->getCurrentCompensation(), 21168000 - 541 * 48000);
}

// Before initialization any request is refused, even one of 0. Afterwards 0 is accepted without
// leaving anything pending, and a negative request may not remove more samples than have been
// consumed: -100 fails at first and succeeds after 100 samples.
TEST(AudioResamplerTest, OneOffRequestLimits) {
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        AudioResampler resampler(kStereo48, algorithm);
        EXPECT_EQ(resampler.addCompensationFrames(0), ReturnCode::E_BADSTATE);
        EXPECT_EQ(resampler.addCompensationFrames(100), ReturnCode::E_BADSTATE);
        EXPECT_EQ(resampler.getDelay(48000), 0);
        ASSERT_EQ(resampler.initialize(kStereo44), 0);
        EXPECT_EQ(resampler.addCompensationFrames(0), ReturnCode::OK);
        EXPECT_FALSE(resampler.isCompensating());
        EXPECT_EQ(resampler.addCompensationFrames(-100), ReturnCode::E_BADVAL);
        EXPECT_FALSE(resampler.isCompensating());
        AudioFrame frame = makeFrame(kStereo44, 100);
        ASSERT_EQ(resampler.writeFrame(frame), ReturnCode::OK);
        EXPECT_EQ(resampler.addCompensationFrames(-100), ReturnCode::OK);
        EXPECT_TRUE(resampler.isCompensating());
    }
}

// Background compensation with QUICK works in ticks, one for each second of input, and scales the
// amount by the input really consumed. 48 frames of 1000 reach 48000 and give 10 * 48000 = 480000.
// Frames of 1024 pass the second only with the 47th, at 48128 samples, and give 10 * 48128 =
// 481280.
TEST(AudioResamplerTest, QuickBackgroundTickAddsRatePerSecondOfInput) {
    struct Case {
        const char* name;
        int frameSize;
        bool beforeInitialisation;
        int framesToTick;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"frames of 1000", 1000, false, 48, 480000},
        {"frames of 1024", 1024, false, 47, 481280},
        {"set before initialisation", 1000, true, 48, 480000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResamplerRig rig(ResampleAlgorithm::QUICK);
        if (c.beforeInitialisation) {
            // A rate set before initialization has to be kept and used once the first frame has
            // set the input format.
            ASSERT_EQ(rig.resampler->setBackgroundCompensation(true, 10.0), ReturnCode::OK);
        } else {
            ASSERT_EQ(rig.resampler->initialize(kStereo48), 0);
            ASSERT_EQ(rig.resampler->setBackgroundCompensation(true, 10.0), ReturnCode::OK);
        }
        const std::vector<std::int16_t> input = sineSamples(2, 48000, 440.0, 8000.0, c.frameSize);
        for (int i = 1; i <= c.framesToTick; ++i) {
            AudioFrame frame = makeFrameFrom(kStereo48, input, 0, c.frameSize, 0);
            ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
            // Nothing may be applied before the last write of the case, and the whole amount right
            // after it.
            EXPECT_EQ(rig.resampler->getCurrentCompensation(), i < c.framesToTick ? 0 : c.expected) << i;
        }
    }
}

// Ten extra samples per second over 30 s should give about 300 more samples than went in.
TEST(AudioResamplerTest, BackgroundCompensationAddsSamplesSteadily) {
    struct Case {
        ResampleAlgorithm algorithm;
        std::int64_t least;
        std::int64_t most;
    };
    // QUICK's last shift may still be under way at the drain.
    const Case cases[] = {{ResampleAlgorithm::SMOOTH, 295, 305}, {ResampleAlgorithm::QUICK, 270, 310}};
    const std::vector<std::int16_t> input = sineSamples(2, 48000, 1000.0, 8000.0, 30 * 48000);
    for (const Case& c : cases) {
        SCOPED_TRACE(nameOf(c.algorithm));
        ResamplerRig rig(c.algorithm);
        ASSERT_EQ(rig.resampler->initialize(kStereo48), 0);
        ASSERT_EQ(rig.resampler->setBackgroundCompensation(true, 10.0), ReturnCode::OK);
        rig.writeAll(kStereo48, input, 1000);
        rig.resampler->drain(true);
        // Input and output rates are equal, so any surplus comes from the compensation alone.
        const std::int64_t extra = rig.outputSamples() - 30 * 48000;
        EXPECT_GE(extra, c.least);
        EXPECT_LE(extra, c.most);
        for (const AudioFrame& frame : rig.recorder->frames()) {
            ASSERT_EQ(frame.frame->sample_rate, 48000); // the nominal rate, whatever the converter makes
        }
    }
}

// SMOOTH needs strictly more than a second of consumed input, checked at the start of a write. The
// 49th write sees exactly 48000 and leaves the request pending; the 50th sees 49000 and takes it
// up.
TEST(AudioResamplerTest, SmoothRequestWaitsForMoreThanOneSecondSinceReconfiguration) {
    ResamplerRig rig(ResampleAlgorithm::SMOOTH);
    ASSERT_EQ(rig.resampler->initialize(kStereo48), 0);
    ASSERT_EQ(rig.resampler->addCompensationFrames(100), ReturnCode::OK);
    const std::vector<std::int16_t> input = sineSamples(2, 48000, 440.0, 8000.0, 1000);
    for (int i = 0; i < 49; ++i) { // the 49th starts with exactly 48000 consumed
        AudioFrame frame = makeFrameFrom(kStereo48, input, 0, 1000);
        ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
    }
    EXPECT_TRUE(rig.resampler->isCompensating());
    AudioFrame frame = makeFrameFrom(kStereo48, input, 0, 1000);
    ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
    EXPECT_FALSE(rig.resampler->isCompensating());
    // SMOOTH reports samples, unlike the fine time unit that QUICK uses.
    EXPECT_EQ(rig.resampler->getCurrentCompensation(), 100);

    // A background switch restarts the count of consumed input and of corrections.
    ASSERT_EQ(rig.resampler->setBackgroundCompensation(false, 0.0), ReturnCode::OK);
    ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(rig.resampler->getCurrentCompensation(), 0);
    // After the switch only one frame of 1000 counts as consumed, so 1000 is the most that can be
    // removed, although far more was written in total.
    EXPECT_EQ(rig.resampler->addCompensationFrames(-1001), ReturnCode::E_BADVAL);
    EXPECT_EQ(rig.resampler->addCompensationFrames(-1000), ReturnCode::OK);
}

// At matching rates the smooth resampler only converts the sample format
// until a correction is asked for; the converter then takes over on the same
// frame, and hands back once it is done. Neither hand-over may click, and the
// correction must come out whole.
TEST(AudioResamplerTest, SmoothCorrectionsAtMatchingRatesHandOverWithoutAStep) {
    // S32 input into S16 output, so there is a format to convert even when the rates match.
    const FrameFormat stereo48s32(ChannelLayout::STEREO, SampleFormat::S32I, 48000);
    constexpr int kFrame = 1000;
    constexpr double kAmplitude = 8000.0;
    struct Case {
        const char* name;
        int requestAtFrame;    // addCompensationFrames(480) before this frame; -1: none
        int backgroundOnFrame; // setBackgroundCompensation(true, 10.0) before it; -1: none
        int backgroundOffFrame;
        int frames;
        std::int64_t extraLeast;
        std::int64_t extraMost;
    };
    // The request of 480 samples must arrive within 2 samples. In the other case background
    // compensation is on from frame 48 to frame 144, which is two seconds at 10 samples each, so
    // about 20. Both cases run on for several seconds, so that the converter has handed back
    // before the last second is compared.
    const Case cases[] = {
        {"one-off request", 72, -1, -1, 6 * 48, 478, 482}, // asked at 1.5 s
        {"background on, then off", -1, 48, 3 * 48, 7 * 48, 15, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> input = sineSamples(2, 48000, 1000.0, kAmplitude, c.frames * kFrame);
        ResamplerRig rig(ResampleAlgorithm::SMOOTH);
        for (int i = 0; i < c.frames; ++i) {
            if (i == c.requestAtFrame) {
                ASSERT_EQ(rig.resampler->addCompensationFrames(480), ReturnCode::OK);
            }
            if (i == c.backgroundOnFrame) {
                ASSERT_EQ(rig.resampler->setBackgroundCompensation(true, 10.0), ReturnCode::OK);
            }
            if (i == c.backgroundOffFrame) {
                ASSERT_EQ(rig.resampler->setBackgroundCompensation(false, 0.0), ReturnCode::OK);
            }
            AudioFrame frame = makeFrameFrom(stereo48s32, input, std::int64_t{i} * kFrame, kFrame);
            ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK) << "frame " << i;
        }
        EXPECT_FALSE(rig.resampler->isCompensating());
        if (c.requestAtFrame >= 0) {
            EXPECT_EQ(rig.resampler->getCurrentCompensation(), 480);
        }
        rig.resampler->drain(true);

        std::vector<std::int16_t> output;
        for (const AudioFrame& frame : rig.recorder->frames()) {
            appendSamples(output, frame.frame);
        }
        // The difference of the interleaved sizes, halved to give samples per channel.
        const std::int64_t extra = static_cast<std::int64_t>(output.size() - input.size()) / 2;
        EXPECT_GE(extra, c.extraLeast);
        EXPECT_LE(extra, c.extraMost);
        // Before the first correction the samples pass unchanged; after the
        // last one has settled, they pass unchanged again, later by `extra`.
        const int first = c.requestAtFrame >= 0 ? c.requestAtFrame : c.backgroundOnFrame;
        for (std::size_t i = 0; i < static_cast<std::size_t>(first) * kFrame * 2; ++i) {
            ASSERT_EQ(output[i], input[i]) << "sample " << i / 2;
        }
        // Only the last second is compared, shifted by the extra samples; the factor 2 keeps left
        // and right in place.
        for (std::size_t i = input.size() - 48000 * 2; i < input.size(); ++i) {
            ASSERT_EQ(output[i + extra * 2], input[i]) << "sample " << i / 2;
        }
        // A 1 kHz sine moves at most this much from one sample to the next; a
        // gap or a jump at a hand-over moves far more.
        const double largestStep = 2.0 * kAmplitude * std::sin(M_PI * 1000.0 / 48000.0);
        // Compares with the value two places back, the previous sample of the same channel.
        for (std::size_t i = 2; i < output.size(); ++i) {
            ASSERT_LE(std::abs(output[i] - output[i - 2]), largestStep * 1.1) << "sample " << i / 2;
        }
    }
}

// Switching on needs a rate that is a number and not zero; switching off accepts 0. All of this is
// checked before any initialization.
TEST(AudioResamplerTest, BadBackgroundRatesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        AudioResampler resampler(kStereo48, algorithm);
        EXPECT_EQ(resampler.setBackgroundCompensation(true, 0.0), ReturnCode::E_BADVAL);
        EXPECT_EQ(resampler.setBackgroundCompensation(true, nan), ReturnCode::E_BADVAL);
        EXPECT_EQ(resampler.setBackgroundCompensation(false, 0.0), ReturnCode::OK);
        EXPECT_EQ(resampler.setBackgroundCompensation(true, -10.0), ReturnCode::OK);
    }
    AudioResampler smooth(kStereo48, ResampleAlgorithm::SMOOTH);
    // SMOOTH corrects by shifting the converter's rate, so 48000 plus the background rate must
    // round to a usable positive integer. -47999.0 leaves a rate of 1 and passes, while 1e10 is
    // far too large for an int. The limits belong to SMOOTH, so the loop over both algorithms uses
    // milder values.
    EXPECT_EQ(smooth.setBackgroundCompensation(true, -48000.0), ReturnCode::E_BADVAL);
    EXPECT_EQ(smooth.setBackgroundCompensation(true, -47999.6), ReturnCode::E_BADVAL); // rounds to 0
    EXPECT_EQ(smooth.setBackgroundCompensation(true, 1e10), ReturnCode::E_BADVAL);
    EXPECT_EQ(smooth.setBackgroundCompensation(true, -47999.0), ReturnCode::OK);
}

// A sink that has stopped must show up in the result of the write that delivers to it. The
// converter may keep early samples back, so a write that delivers nothing is not judged.
TEST(AudioResamplerTest, DeliveryIntoAStoppedSinkIsReported) {
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        ResamplerRig rig(algorithm);
        rig.recorder->drain(false);
        const std::vector<std::int16_t> input = sineSamples(2, 44100, 440.0, 8000.0, 1024);
        int delivering = 0;
        for (int i = 0; i < 4; ++i) {
            const std::int64_t before = rig.resampler->getcurrentFrameCount();
            AudioFrame frame = makeFrameFrom(kStereo44, input, 0, 1024);
            const ReturnCode result = rig.resampler->writeFrame(frame);
            // The count rises even though the sink refuses the frame, which is how a delivering
            // write is recognized here.
            if (rig.resampler->getcurrentFrameCount() > before) {
                ++delivering;
                EXPECT_EQ(result, ReturnCode::E_BADSTATE) << i;
            }
        }
        // Without this the test would pass if no write ever delivered.
        EXPECT_GT(delivering, 0);
    }
}

TEST(AudioResamplerTest, FrameOfAnotherFormatIsRefused) {
    const FrameFormat mono(ChannelLayout::MONO, SampleFormat::S16I, 44100);
    struct Case {
        ResampleAlgorithm algorithm;
        ReturnCode expected;
        const char* message;
    };
    // The algorithms notice the mismatch at different places: SMOOTH compares the formats itself
    // and gives E_BADVAL, while for QUICK the conversion fails and gives E_IO. Either way nothing
    // is counted as output, and a frame of the right format works afterwards.
    const Case cases[] = {
        {ResampleAlgorithm::SMOOTH, ReturnCode::E_BADVAL, "frame format does not match the input format"},
        {ResampleAlgorithm::QUICK, ReturnCode::E_IO, "Failed to resample frame. averror='"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(nameOf(c.algorithm));
        LogCapture logs;
        ResamplerRig rig(c.algorithm);
        ASSERT_EQ(rig.resampler->initialize(kStereo44), 0);
        AudioFrame frame = makeFrame(mono, 4096);
        EXPECT_EQ(rig.resampler->writeFrame(frame), c.expected);
        EXPECT_EQ(logs.count(c.message, Poco::Message::PRIO_ERROR), 1) << logs.dump();
        EXPECT_EQ(rig.resampler->getcurrentFrameCount(), 0);
        AudioFrame good = makeFrame(kStereo44, 4096);
        EXPECT_EQ(rig.resampler->writeFrame(good), ReturnCode::OK);
    }
    LogCapture logs;
    ResamplerRig rig(ResampleAlgorithm::SMOOTH);
    ASSERT_EQ(rig.resampler->initialize(kStereo44), 0);
    AudioFrame frame = makeFrame(mono, 16);
    EXPECT_EQ(rig.resampler->writeFrame(frame), ReturnCode::E_BADVAL);
    // The error has to name both the format received and the one expected, and it must be the last
    // message logged.
    const std::string text = logs.texts().back();
    EXPECT_NE(text.find(mono.toString()), std::string::npos) << text;
    EXPECT_NE(text.find(kStereo44.toString()), std::string::npos) << text;
}

TEST(AudioResamplerTest, SmoothRechecksTheFormatAfterARateChangeDelivered) {
    // The rate change empties the converter into the sink before the frame is
    // converted; a sink that re-initialises meanwhile must not make the
    // converter read the frame as the new format.
    const FrameFormat stereo32(ChannelLayout::STEREO, SampleFormat::S32I, 44100);
    ResamplerRig rig(ResampleAlgorithm::SMOOTH);
    ASSERT_EQ(rig.resampler->initialize(kStereo44), 0);
    bool reinitialise = false;
    // The hook runs inside writeFrame, so initialize() is called again from within a write on the
    // same thread. The flag is cleared first, so this happens once only.
    rig.recorder->setWriteHook([&](AudioFrame&) {
        if (reinitialise) {
            reinitialise = false;
            EXPECT_EQ(rig.resampler->initialize(stereo32), 0);
        }
    });
    AudioFrame first = makeFrame(kStereo44, 1024);
    ASSERT_EQ(rig.resampler->writeFrame(first), ReturnCode::OK);
    // This only requests the rate change; the next write carries it out, and with it the delivery
    // that triggers the hook. The hook is armed after the first write so that an ordinary delivery
    // cannot set it off early.
    ASSERT_EQ(rig.resampler->setBackgroundCompensation(true, 10.0), ReturnCode::OK);
    reinitialise = true;
    AudioFrame second = makeFrame(kStereo44, 1024);
    EXPECT_EQ(rig.resampler->writeFrame(second), ReturnCode::E_BADVAL);
    // A cleared flag proves that the hook ran; otherwise the test would not have reached the case
    // it is about.
    EXPECT_FALSE(reinitialise) << "the rate change delivered nothing";
}

TEST(AudioResamplerTest, InitialisationFailuresAreReportedPerAlgorithm) {
    struct Case {
        ResampleAlgorithm algorithm;
        const char* message;
    };
    // Both algorithms refuse the same frame, but QUICK logs the error as a number and SMOOTH as
    // text.
    const Case cases[] = {
        {ResampleAlgorithm::QUICK, "failed to initialize resampler. averror=-22"},
        {ResampleAlgorithm::SMOOTH, "failed to initialize resampler. averror=Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(nameOf(c.algorithm));
        LogCapture logs;
        ResamplerRig rig(c.algorithm);
        AudioFrame frame = makeFrame(kStereo44, 64);
        // Only the rate is spoiled, so the format can still be expressed and the failure comes
        // from the converter setup, not from an exception.
        frame.frame->sample_rate = 0; // a format the converter refuses
        EXPECT_EQ(rig.resampler->writeFrame(frame), ReturnCode::E_BADVAL);
        EXPECT_EQ(logs.count(c.message, Poco::Message::PRIO_ERROR), 1) << logs.dump();
        EXPECT_EQ(logs.count("failed to initialize with input frame format. error=-22", Poco::Message::PRIO_ERROR), 1);
        // Not initialised: the next frame tries again.
        EXPECT_EQ(rig.resampler->addCompensationFrames(1), ReturnCode::E_BADSTATE);
        AudioFrame good = makeFrame(kStereo44, 64);
        EXPECT_EQ(rig.resampler->writeFrame(good), ReturnCode::OK);
    }
}

// Interleaved float has no counterpart in SampleFormat, so the frame's format cannot even be
// described and the write throws instead of returning a code. The resampler stays usable, and the
// next good frame initializes it.
TEST(AudioResamplerTest, FirstFrameOfAnInexpressibleFormatThrows) {
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        AudioResampler resampler(kStereo48, algorithm);
        AudioFrame frame = makeFrame(kStereo44, 64);
        // Changes the label only; the buffer still holds S16 samples.
        frame.frame->format = AV_SAMPLE_FMT_FLT;
        EXPECT_THROW(resampler.writeFrame(frame), vela::UnsupportedException);
        AudioFrame good = makeFrame(kStereo44, 64);
        EXPECT_EQ(resampler.writeFrame(good), ReturnCode::OK);
    }
}

// Compares the two ways to end a stream after identical input. A flush discards what the converter
// still holds and passes the flush on; a drain first delivers that remainder and then drains the
// sink, after which writes are refused.
TEST(AudioResamplerTest, FlushDropsWhatDrainDelivers) {
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        const std::vector<std::int16_t> input = sineSamples(2, 44100, 440.0, 8000.0, 4096);
        ResamplerRig flushed(algorithm);
        flushed.writeAll(kStereo44, input, 1024);
        const std::size_t before = flushed.recorder->frames().size();
        // Makes sure that samples are really held back, or the flush would have nothing to drop.
        EXPECT_GT(flushed.resampler->getDelay(48000), 0);
        flushed.resampler->flush();
        EXPECT_EQ(flushed.recorder->frames().size(), before);
        EXPECT_EQ(flushed.recorder->callLog()->entries().back(), "out.flush");

        ResamplerRig drained(algorithm);
        drained.writeAll(kStereo44, input, 1024);
        const std::int64_t written = drained.outputSamples();
        drained.resampler->drain(true);
        EXPECT_GT(drained.outputSamples(), written);
        EXPECT_EQ(drained.recorder->callLog()->entries().back(), "out.drain");
        AudioFrame frame = makeFrame(kStereo44, 64);
        EXPECT_EQ(drained.resampler->writeFrame(frame), ReturnCode::E_BADSTATE);
    }
    // Nothing to drain before anything was converted.
    ResamplerRig idle(ResampleAlgorithm::QUICK);
    idle.resampler->drain(true);
    EXPECT_TRUE(idle.recorder->frames().empty());
}

// Compensation calls from a control thread while a writer converts 10 s of audio.
TEST(AudioResamplerTest, ControlCallsRaceWithTheWriter) {
    const std::vector<std::int16_t> input = sineSamples(2, 44100, 440.0, 8000.0, 1024);
    for (ResampleAlgorithm algorithm : kBoth) {
        SCOPED_TRACE(nameOf(algorithm));
        ResamplerRig rig(algorithm);
        ASSERT_EQ(rig.resampler->initialize(kStereo44), 0);
        std::atomic<bool> done{false};
        std::thread control([&] {
            std::mt19937 random(3);
            while (!done) {
                // Requests range from -50 to 149. Results are ignored, because a negative request
                // may rightly be refused when too little input has been consumed. The fixed seed
                // repeats the values, though not how the threads interleave.
                static_cast<void>(rig.resampler->addCompensationFrames(static_cast<int>(random() % 200) - 50));
                static_cast<void>(rig.resampler->setBackgroundCompensation(random() % 2 == 0, 5.0));
                rig.resampler->isCompensating();
                rig.resampler->getCurrentCompensation();
                rig.resampler->getDelay(44100);
                std::this_thread::yield();
            }
        });
        // 430 frames, or 440320 samples, just under ten seconds.
        for (int i = 0; i < 44100 * 10 / 1024; ++i) {
            AudioFrame frame = makeFrameFrom(kStereo44, input, 0, 1024, i * 1024);
            ASSERT_EQ(rig.resampler->writeFrame(frame), ReturnCode::OK);
        }
        // Has to be set before the join, since the control thread loops until it sees the flag.
        done = true;
        control.join();
        rig.resampler->drain(true);
        // Without corrections the output would be about 479260 samples. The random requests move
        // that by an unknown amount, so the limit only catches large losses.
        EXPECT_GT(rig.outputSamples(), 400000);
    }
}

} // namespace
