// ctest-labels: threads portable
#include "AudioSignal.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "audio/AudioGain.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <thread>

namespace {

using vela::AudioFrame;
using vela::AudioGain;
using vela::ChannelLayout;
using vela::FaderEvent;
using vela::FrameFormat;
using vela::ReturnCode;
using vela::SampleFormat;
using namespace vela::test;

// Drives AudioGain through writeFrame and judges it by what reaches a recording sink, which fader
// events fire and which lines are logged. The fixture slices one long sine into consecutive
// frames, so output frame i can be measured against the input slice it came from. Timing is
// counted in samples written, not in wall time: at 48 kHz a 100 ms fade spans 4800 samples, and a
// frame takes the level the ramp has reached at that frame's end. A request therefore shows no
// effect until a frame is written after it. Tests outside the fixture cover other formats, sink
// states and a control thread racing the writer.
const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
// Samples per channel. An interleaved stereo frame holds 2048 values, hence the factor 2 wherever
// the input is sliced.
constexpr int kFrame = 1024;

// A gain stage fed with a full-scale 1 kHz sine, recording what comes out and
// which fader events fire.
class AudioGainStage : public ::testing::Test {
protected:
    // The input holds 64 frames and `written` never wraps to its start, so a test has to stay
    // within 64 frames. The recorder is attached before anything is written, which keeps its
    // indices equal to the order of the writes.
    AudioGainStage()
        : gain(std::make_shared<AudioGain>(kStereo48)),
          recorder(std::make_shared<RecordingFrameStage>("out")),
          input(sineSamples(2, 48000, 1000.0, 32767.0, 64 * kFrame)) {
        gain->setFrameSink(recorder);
        gain->setFaderCallback([this](FaderEvent event) { events.push_back(event); });
    }

    // Uses the running position both as read offset and as pts. It advances even when the write
    // fails, so a refused frame would shift later output indices against the input slices.
    ReturnCode writeNext() {
        AudioFrame frame = makeFrameFrom(kStereo48, input, written, kFrame, written);
        written += kFrame;
        return gain->writeFrame(frame);
    }

    // Output/input RMS of the i-th frame written.
    double gainOf(std::size_t i) const {
        const auto frames = recorder->frames();
        const std::vector<std::int16_t> in(input.begin() + static_cast<std::ptrdiff_t>(i * kFrame * 2),
                                           input.begin() + static_cast<std::ptrdiff_t>((i + 1) * kFrame * 2));
        return rmsOf(frames.at(i).frame) / rms(in);
    }

    // Demands exact zeros, which tells muting or gain 0 apart from the -71 dB floor, where a
    // full-scale sine still leaves small non-zero samples.
    bool silent(std::size_t i) const {
        for (std::int16_t s : samplesOf(recorder->frames().at(i).frame)) {
            if (s != 0) {
                return false;
            }
        }
        return true;
    }

    // Declared first so that capturing starts before the gain stage is constructed and ends after
    // it is destroyed.
    LogCapture logs;
    std::shared_ptr<AudioGain> gain;
    std::shared_ptr<RecordingFrameStage> recorder;
    std::vector<std::int16_t> input;
    std::int64_t written = 0;
    std::vector<FaderEvent> events;
};

// Compares as a level ratio, so the tolerance of 0.01 dB is equally strict for quiet and loud
// gains.
void expectGain(double actual, double expected) {
    EXPECT_NEAR(ratioDb(actual, expected), 0.0, 0.01) << "gain " << actual << ", expected " << expected;
}

// A fresh stage reports gain 0.0 and yet is not silent: samples pass untouched while no gain has
// been requested. The second frame's pts jumps back from 900000 to 123, which shows that
// timestamps are carried over from each frame and not derived from the running count.
TEST_F(AudioGainStage, NewStagePassesFramesUnchangedWithPtsAndMetadata) {
    EXPECT_EQ(gain->getGain(), 0.0);
    EXPECT_EQ(gain->getFaderState(), 0);
    AudioFrame frame = makeFrame(kStereo48, 509, 900000, SamplePattern::INVERTED_RIGHT, 7);
    frame.metadata["StreamTitle"] = "t";
    ASSERT_EQ(gain->writeFrame(frame), ReturnCode::OK);
    // Pattern position 516 is 7 + 509, so the second frame continues the first one's samples.
    AudioFrame second = makeFrame(kStereo48, 509, 123, SamplePattern::INVERTED_RIGHT, 516);
    ASSERT_EQ(gain->writeFrame(second), ReturnCode::OK);

    const auto frames = recorder->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame->pts, 900000);
    EXPECT_EQ(frames[1].frame->pts, 123);
    EXPECT_EQ(frames[0].frame->nb_samples, 509);
    EXPECT_EQ(firstMismatch(frames[0].frame, SamplePattern::INVERTED_RIGHT, 7), -1);
    EXPECT_EQ(firstMismatch(frames[1].frame, SamplePattern::INVERTED_RIGHT, 516), -1);
    EXPECT_EQ(frames[0].metadata.at("StreamTitle"), "t");
    EXPECT_TRUE(frames[1].metadata.empty());
    EXPECT_TRUE(FrameFormat(frames[0].frame) == kStereo48);
    // Despite its name the counter advances by samples: 2 * 509 = 1018.
    EXPECT_EQ(gain->getcurrentFrameCount(), 1018);
    // The caller's frame is left as it was.
    EXPECT_EQ(firstMismatch(frame.frame, SamplePattern::INVERTED_RIGHT, 7), -1);
}

TEST(AudioGainTest, EveryFormatPassesUnchanged) {
    // Mixes mono and stereo, interleaved and planar, and 16-bit, 32-bit and float samples. Each
    // format needs its own stage because the format is fixed at construction.
    const FrameFormat formats[] = {
        FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 8000),
        FrameFormat(ChannelLayout::STEREO, SampleFormat::S16P, 44100),
        FrameFormat(ChannelLayout::STEREO, SampleFormat::FLTP, 22050),
        FrameFormat(ChannelLayout::MONO, SampleFormat::S32I, 32000),
    };
    for (const FrameFormat& format : formats) {
        SCOPED_TRACE(format.toString());
        auto gain = std::make_shared<AudioGain>(format);
        auto recorder = std::make_shared<RecordingFrameStage>("out");
        gain->setFrameSink(recorder);
        AudioFrame frame = makeFrame(format, 333, 5, SamplePattern::RAMP, 1000);
        ASSERT_EQ(gain->writeFrame(frame), ReturnCode::OK);
        const auto frames = recorder->frames();
        ASSERT_EQ(frames.size(), 1u);
        const AVFrame* out = frames[0].frame;
        EXPECT_TRUE(FrameFormat(out) == format);
        EXPECT_EQ(firstMismatch(out, SamplePattern::RAMP, 1000), -1);
    }
}

// Follows a fade from 0.0 to 1.0 over 4800 samples. The state goes from 1 (requested, not begun)
// to 2 (ramping) to 0 (idle).
TEST_F(AudioGainStage, FadeRampsPerFrameAndReportsStartAndCompletion) {
    ASSERT_EQ(gain->setGain(1.0, 100, 0), ReturnCode::OK);
    EXPECT_EQ(gain->getFaderState(), 1);
    // Four frames end inside the ramp, for instance the first at 1024 / 4800 = 0.2133. The fifth
    // ends at 5120, past 4800, so it gets the target itself and completes the fade.
    const double expected[] = {1024 / 4800.0, 2048 / 4800.0, 3072 / 4800.0, 4096 / 4800.0, 1.0};
    const int states[] = {2, 2, 2, 2, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(writeNext(), ReturnCode::OK);
        EXPECT_EQ(gain->getFaderState(), states[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(gain->getGain(), expected[i]);
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        expectGain(gainOf(i), expected[i]);
    }
    EXPECT_EQ(events, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::COMPLETED}));
    // The start line reports the level of the first ramp frame, not the level before it: 20 *
    // log10(0.2133) = -13.4 dB.
    EXPECT_EQ(logs.count("fader started: gain=-13.4dB", Poco::Message::PRIO_INFORMATION), 1) << logs.dump();
    EXPECT_EQ(logs.count("fader completed. gain=+0.0dB", Poco::Message::PRIO_INFORMATION), 1) << logs.dump();
    // The target is held exactly, without further commands changing it.
    ASSERT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(samplesOf(recorder->frames()[5].frame),
              std::vector<std::int16_t>(input.begin() + 5 * kFrame * 2, input.begin() + 6 * kFrame * 2));
}

// Silent frames and unity gain pass by the filter graph: the levels taken up
// on silent frames must still reach the sound after them.
TEST_F(AudioGainStage, SilentFramesCarryTheLevelToTheSoundAfterThem) {
    const std::vector<std::int16_t> zeros(kFrame * 2, 0);
    // Advances `written` just as writeNext does, so sound written after silence still matches its
    // input slice in gainOf and the pts stays continuous.
    auto writeSilence = [&] {
        AudioFrame frame = makeFrameFrom(kStereo48, zeros, 0, kFrame, written);
        frame.metadata["StreamTitle"] = "quiet";
        written += kFrame;
        return gain->writeFrame(frame);
    };
    // A zero duration switches on the next frame and fires no event, which is why the later check
    // of events sees only the fade's two.
    ASSERT_EQ(gain->setGain(0.5, 0, 0), ReturnCode::OK);
    ASSERT_EQ(writeSilence(), ReturnCode::OK); // 0 takes the change up
    ASSERT_EQ(writeNext(), ReturnCode::OK);    // 1
    expectGain(gainOf(1), 0.5);

    ASSERT_EQ(gain->setGain(1.0, 100, 0), ReturnCode::OK);
    for (int i = 0; i < 3; ++i) { // 2 to 4: the fade runs from 2048 to 6848
        ASSERT_EQ(writeSilence(), ReturnCode::OK);
    }
    ASSERT_EQ(writeNext(), ReturnCode::OK); // 5 ends at 6144
    // The frame ends 6144 - 2048 = 4096 samples into the fade, giving 0.5 + 0.5 * 0.8533 = 0.9267.
    // Had the silent frames not moved the fade on, this would be its first step, 0.6067.
    expectGain(gainOf(5), 0.5 + 0.5 * 4096 / 4800.0);
    // This frame ends at 7168, past the fade end at 6848, so completion is reported even though
    // nothing audible passes.
    ASSERT_EQ(writeSilence(), ReturnCode::OK); // 6 completes
    EXPECT_EQ(events, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::COMPLETED}));

    ASSERT_EQ(writeNext(), ReturnCode::OK); // 7: unity, every sample as it came
    EXPECT_EQ(samplesOf(recorder->frames().at(7).frame),
              std::vector<std::int16_t>(input.begin() + 7 * kFrame * 2, input.begin() + 8 * kFrame * 2));
    gain->mute(true);
    ASSERT_EQ(writeNext(), ReturnCode::OK); // 8
    EXPECT_TRUE(silent(8));

    const auto frames = recorder->frames();
    ASSERT_EQ(frames.size(), 9u);
    // The indices written as silence; 8 is left out because it is silent through muting and
    // carries no title.
    for (int i : {0, 2, 3, 4, 6}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(silent(static_cast<std::size_t>(i)));
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].frame->pts, i * kFrame);
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].metadata.at("StreamTitle"), "quiet");
    }
    EXPECT_EQ(gain->getcurrentFrameCount(), 9 * kFrame);
}

// Pins the boundary: the fade completes only with a frame that ends beyond its last sample, not
// exactly on it.
TEST_F(AudioGainStage, FrameEndingOnTheFadeEndIsStillARampFrame) {
    EXPECT_EQ(gain->setGain(1.0, 100, 0), ReturnCode::OK);
    for (int i = 0; i < 4; ++i) { // frames of 1200 end at 1200, 2400, 3600 and 4800
        AudioFrame frame = makeFrameFrom(kStereo48, input, i * 1200, 1200);
        EXPECT_EQ(gain->writeFrame(frame), ReturnCode::OK);
    }
    EXPECT_EQ(events, std::vector<FaderEvent>{FaderEvent::STARTED});
    EXPECT_EQ(gain->getFaderState(), 2);
    // The level here still comes from the ramp arithmetic, so a rounding error is allowed for.
    // After completion the stage holds the requested value itself, and the last check can be
    // exact.
    EXPECT_NEAR(gain->getGain(), 1.0, 1e-12);
    AudioFrame frame = makeFrameFrom(kStereo48, input, 4800, 1200);
    EXPECT_EQ(gain->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(events, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::COMPLETED}));
    EXPECT_EQ(gain->getGain(), 1.0);
}

TEST_F(AudioGainStage, DelayHoldsTheOldLevelUntilTheFadeStart) {
    EXPECT_EQ(gain->setGain(0.0, 0, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_TRUE(silent(0));
    EXPECT_EQ(gain->setGain(1.0, 100, 50), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK); // ends 1024 after the request
    EXPECT_EQ(writeNext(), ReturnCode::OK); // 2048
    // The second frame ends at 2048, short of 2400, so the request is still waiting and STARTED
    // has not fired.
    EXPECT_EQ(gain->getFaderState(), 1);
    EXPECT_EQ(writeNext(), ReturnCode::OK); // 3072: (3072 - 2400) / 4800 into the ramp
    EXPECT_TRUE(silent(1));
    EXPECT_TRUE(silent(2));
    // 3072 - 2400 = 672 samples into the ramp, and 672 / 4800 = 0.14.
    expectGain(gainOf(3), 0.14);
    EXPECT_EQ(gain->getFaderState(), 2);
    EXPECT_EQ(events, std::vector<FaderEvent>{FaderEvent::STARTED});
}

// 10 ms is 480 samples, so the first frame already ends past the fade. No frame ends inside the
// ramp, and STARTED and its log line are skipped.
TEST_F(AudioGainStage, FadeShorterThanAFrameOnlyCompletes) {
    EXPECT_EQ(gain->setGain(0.5, 10, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(events, std::vector<FaderEvent>{FaderEvent::COMPLETED});
    EXPECT_EQ(gain->getFaderState(), 0);
    expectGain(gainOf(0), 0.5);
    EXPECT_EQ(logs.count("fader completed. gain=-6.0dB"), 1);
    EXPECT_EQ(logs.count("fader started"), 0);
}

// A new request replaces a running fade: it ramps from the level reached, with a full duration of
// its own. The replaced fade never reports COMPLETED, while the new one reports its own STARTED.
TEST_F(AudioGainStage, SecondRequestRestartsFromTheLastFrameGain) {
    EXPECT_EQ(gain->setGain(1.0, 100, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    const double reached = 2048 / 4800.0;
    EXPECT_EQ(gain->setGain(0.0, 100, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    // From 0.4267 down towards 0.0, one frame in: 0.4267 * (1 - 0.2133) = 0.3356.
    expectGain(gainOf(2), reached - reached * 1024 / 4800.0);
    EXPECT_EQ(events, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::STARTED}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(writeNext(), ReturnCode::OK);
    }
    EXPECT_EQ(events, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::STARTED, FaderEvent::COMPLETED}));
    EXPECT_TRUE(silent(6));
    // Gain 0 has no finite dB value, so the log shows the floor of -71.0 although the samples are
    // exactly zero.
    EXPECT_EQ(logs.count("fader completed. gain=-71.0dB"), 1) << logs.dump();
}

// With a duration of 0 the 500 ms delay has no effect: the very next frame has the new level, and
// no fader event fires.
TEST_F(AudioGainStage, ImmediateChangeIgnoresTheDelay) {
    EXPECT_EQ(gain->setGain(0.5, 0, 500), ReturnCode::OK);
    EXPECT_EQ(gain->getFaderState(), 1);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(gain->getFaderState(), 0);
    expectGain(gainOf(0), 0.5);
    EXPECT_TRUE(events.empty());
}

// Checks the mask sample by sample against the ffmpeg command line tool, which has to be installed
// for this test. The figure of -6.0206 dB is 20 * log10(0.5), the mask set below.
TEST_F(AudioGainStage, MaskHalvesLikeTheReferenceVolumeFilter) {
    TempDir dir;
    const int frames = 48;
    writeRawS16(dir.path("in.raw"), std::vector<std::int16_t>(input.begin(), input.begin() + frames * kFrame * 2));
    int status = 0;
    runCommand("ffmpeg -nostdin -v error -y -f s16le -ar 48000 -ac 2 -i '" + dir.path("in.raw") +
                   "' -af volume=-6.0206dB -f s16le '" + dir.path("ref.raw") + "'",
               &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::int16_t> reference = readRawS16(dir.path("ref.raw"));

    // Puts the gain at unity so that the mask is the only attenuation being compared.
    EXPECT_EQ(gain->setGain(1.0, 0, 0), ReturnCode::OK);
    ASSERT_EQ(gain->setGainMask(0.5), ReturnCode::OK);
    EXPECT_EQ(gain->getGainMask(), 0.5);
    std::vector<std::int16_t> ours;
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(writeNext(), ReturnCode::OK);
        appendSamples(ours, recorder->frames().back().frame);
    }
    EXPECT_NEAR(ratioDb(rms(ours), rms(std::vector<std::int16_t>(input.begin(), input.begin() + frames * kFrame * 2))),
                -6.02, 0.01);
    // Has to stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // one.
    ASSERT_EQ(ours.size(), reference.size());
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::abs(ours[i] - reference[i]));
    }
    // One step of difference is allowed because the two paths may round a halved sample
    // differently.
    EXPECT_LE(worst, 1);
}

// A requested gain of 0.00001 is -100 dB and is raised to -71 dB. The sine's peak is then only
// about 9 steps of 16 bits, where rounding weighs heavily, hence the wider tolerance of 0.2 dB.
TEST_F(AudioGainStage, TinyGainIsFlooredAtMinus71DbNotSilenced) {
    EXPECT_EQ(gain->setGain(0.00001, 0, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_FALSE(silent(0));
    EXPECT_NEAR(ratioDb(gainOf(0), 1.0), -71.0, 0.2);

    EXPECT_EQ(gain->setGain(1.0, 0, 0), ReturnCode::OK);
    EXPECT_EQ(gain->setGainMask(0.0), ReturnCode::OK); // the mask attenuates, it does not silence either
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_FALSE(silent(1));
    EXPECT_NEAR(ratioDb(gainOf(1), 1.0), -71.0, 0.2);

    ASSERT_EQ(gain->setGainDB(6, 0, 0), ReturnCode::OK);
    EXPECT_EQ(gain->getGain(), 1.0); // taken up by the next frame
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    // 10^(6/20) = 1.9953. The mask is still 0.0 here, so getGain evidently reports the requested
    // gain without the mask.
    EXPECT_NEAR(gain->getGain(), 1.9953, 0.0001);
    EXPECT_EQ(gain->setGainDB(-55, 0, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    // 10^(-55/20) = 0.0017783.
    EXPECT_NEAR(gain->getGain(), 0.0017783, 0.0000001);
}

// Muting hides the output but does not pause the fader: position, state and events go on as if the
// sound were heard.
TEST_F(AudioGainStage, FadeWhileMutedStaysSilentAndStillReports) {
    gain->mute(true);
    EXPECT_EQ(gain->setGain(1.0, 100, 0), ReturnCode::OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writeNext(), ReturnCode::OK);
    }
    EXPECT_EQ(gain->getFaderState(), 2);
    EXPECT_DOUBLE_EQ(gain->getGain(), 3072 / 4800.0);
    gain->mute(false);
    EXPECT_EQ(writeNext(), ReturnCode::OK); // the faded level, heard again
    EXPECT_EQ(writeNext(), ReturnCode::OK); // completes
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(silent(i)) << "frame " << i;
    }
    // Unmuting resumes at the level the fade has reached by now, 4096 / 4800 = 0.8533, not at the
    // level from when muting began.
    expectGain(gainOf(3), 4096 / 4800.0);
    expectGain(gainOf(4), 1.0);
    EXPECT_EQ(events, (std::vector<FaderEvent>{FaderEvent::STARTED, FaderEvent::COMPLETED}));

    // A whole fade while muted: silence throughout, events and log lines as usual.
    gain->mute(true);
    EXPECT_EQ(gain->setGain(0.5, 100, 0), ReturnCode::OK);
    ASSERT_EQ(gain->setGainMask(0.5), ReturnCode::OK); // sends nothing while muted
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(writeNext(), ReturnCode::OK);
        EXPECT_TRUE(silent(5 + i)) << "frame " << 5 + i;
    }
    // Two events from each of the two fades. The log line below reads -6.0 dB for the gain of 0.5
    // alone; with the mask included it would be -12.0.
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(logs.count("fader completed. gain=-6.0dB"), 1) << logs.dump();
    gain->mute(false);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    // Gain 0.5 times mask 0.5. The mask set while muted has to be in force once sound returns.
    expectGain(gainOf(10), 0.25);
}

// The callback calls back into the stage from within writeFrame, so the stage must not hold a
// non-recursive lock that getGain needs while it runs the callback. This callback replaces the
// fixture's, so `events` stays empty here.
TEST_F(AudioGainStage, CallbackRunsOnTheWriterAndMayReadTheGain) {
    std::vector<double> seen;
    gain->setFaderCallback([&](FaderEvent) { seen.push_back(gain->getGain()); });
    EXPECT_EQ(gain->setGain(1.0, 100, 0), ReturnCode::OK);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(writeNext(), ReturnCode::OK);
    }
    ASSERT_EQ(seen.size(), 2u);
    // The level is updated before the callback runs: it already sees the first ramp frame's
    // 0.2133, not 0.0.
    EXPECT_DOUBLE_EQ(seen[0], 1024 / 4800.0);
    EXPECT_DOUBLE_EQ(seen[1], 1.0);
    // A null callback switches reporting off. The 480-sample fade that follows completes within
    // one frame and must add nothing to `seen`.
    gain->setFaderCallback(nullptr);
    EXPECT_EQ(gain->setGain(0.0, 10, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(seen.size(), 2u);
}

// Sets a gain and a mask that differ from the defaults, then checks after every refused call that
// both survive and that no request is left pending.
TEST_F(AudioGainStage, BadValuesChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(gain->setGain(0.5, 0, 0), ReturnCode::OK);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(gain->setGainMask(1.5), ReturnCode::OK);
    struct Case {
        const char* name;
        std::function<ReturnCode()> call;
    };
    // 1e6 dB is a finite argument, but 10^50000 does not fit a double, so the converted value has
    // to be checked as well. NaN compares false with everything, so a plain test for values
    // outside the range would let it through.
    const Case cases[] = {
        {"gain -0.1", [&] { return gain->setGain(-0.1, 0, 0); }},
        {"gain NaN", [&] { return gain->setGain(nan, 100, 0); }},
        {"gain inf", [&] { return gain->setGain(inf, 0, 0); }},
        {"dB NaN", [&] { return gain->setGainDB(nan, 0, 0); }},
        {"dB inf", [&] { return gain->setGainDB(inf, 0, 0); }},
        {"dB -inf", [&] { return gain->setGainDB(-inf, 0, 0); }},
        {"dB overflowing", [&] { return gain->setGainDB(1e6, 0, 0); }},
        {"mask -0.01", [&] { return gain->setGainMask(-0.01); }},
        {"mask 2.0001", [&] { return gain->setGainMask(2.0001); }},
        {"mask NaN", [&] { return gain->setGainMask(nan); }},
        {"mask inf", [&] { return gain->setGainMask(inf); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ReturnCode::E_BADVAL);
        EXPECT_EQ(gain->getGain(), 0.5);
        EXPECT_EQ(gain->getGainMask(), 1.5);
        EXPECT_EQ(gain->getFaderState(), 0);
    }
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    // 0.5 * 1.5 = 0.75, so the refused values did not reach the samples either.
    expectGain(gainOf(1), 0.75);
    // Both ends of the mask's range are valid, while 2.0001 and -0.01 above are refused.
    EXPECT_EQ(gain->setGainMask(2.0), ReturnCode::OK);
    EXPECT_EQ(gain->setGainMask(0.0), ReturnCode::OK);
}

// A mono frame does not match the stereo graph and is refused with one error line. The write after
// it shows that the stage remains usable.
TEST_F(AudioGainStage, FrameOfAnotherFormatIsRefusedByTheGraph) {
    const FrameFormat mono(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    AudioFrame frame = makeFrame(mono, 256);
    EXPECT_EQ(gain->writeFrame(frame), ReturnCode::E_IO);
    EXPECT_EQ(logs.count("failed to send frame to the filtergraph: ", Poco::Message::PRIO_ERROR), 1) << logs.dump();
    EXPECT_TRUE(recorder->frames().empty());
    EXPECT_EQ(writeNext(), ReturnCode::OK);
}

// In FFmpeg a null frame sent to a buffer source means end of stream and would close the graph for
// good. The stage has to refuse it beforehand, count nothing for it, and still accept the next
// frame.
TEST_F(AudioGainStage, FrameWithoutDataIsRefusedAndTheGraphStaysOpen) {
    AudioFrame source = makeFrame(kStereo48, 256);
    AudioFrame taken(std::move(source)); // leaves `source` without an FFmpeg frame
    EXPECT_EQ(gain->writeFrame(source), ReturnCode::E_BADVAL);
    EXPECT_EQ(gain->getcurrentFrameCount(), 0);
    EXPECT_EQ(writeNext(), ReturnCode::OK);
    EXPECT_EQ(recorder->frames().size(), 1u);
}

// A missing sink is not an error, and frames still count towards the position. A sink that has
// been drained makes writeFrame return E_BADSTATE to the caller.
TEST(AudioGainTest, WithoutSinkFramesAreDroppedAndAStoppedSinkIsReported) {
    auto gain = std::make_shared<AudioGain>(kStereo48);
    AudioFrame frame = makeFrame(kStereo48, 100);
    EXPECT_EQ(gain->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(gain->getcurrentFrameCount(), 100);

    auto recorder = std::make_shared<RecordingFrameStage>("out");
    gain->setFrameSink(recorder);
    recorder->drain(false);
    EXPECT_EQ(gain->writeFrame(frame), ReturnCode::E_BADSTATE);
    gain->drain(true);
    EXPECT_EQ(gain->writeFrame(frame), ReturnCode::E_BADSTATE);
    // The stage goes by one name on both its sides. rfind with position 0 can match only at the
    // start, so the next check is a prefix test.
    EXPECT_EQ(gain->getSinkName(), gain->getSourceName());
    EXPECT_EQ(gain->getSinkName().rfind("again.", 0), 0u);
}

// Control calls from another thread while a writer runs at least 10 s of
// audio, and on until a fader event has come (a busy machine may hold the
// control thread off for all of the first 10 s).
TEST(AudioGainTest, ControlCallsRaceWithTheWriter) {
    auto gain = std::make_shared<AudioGain>(kStereo48);
    auto recorder = std::make_shared<RecordingFrameStage>("out");
    gain->setFrameSink(recorder);
    std::atomic<int> callbacks{0};
    std::atomic<bool> done{false};
    std::thread control([&] {
        // The fixed seed makes the sequence of commands the same on every run; only their timing
        // against the writer varies.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> level(0.0, 2.0);
        while (!done) {
            static_cast<void>(gain->setGainMask(level(random)));
            gain->mute(random() % 2 == 0);
            // Durations of 0 to 49 ms mix immediate changes, which fire no event, with fades short
            // enough for some to finish before the next command replaces them.
            static_cast<void>(gain->setGain(level(random), random() % 50, random() % 20));
            // Replaces the callback while the writer may be about to run the previous one. Its
            // call to getGain also exercises reading the stage from inside a callback during the
            // race.
            gain->setFaderCallback([&](FaderEvent) {
                gain->getGain();
                ++callbacks;
            });
            gain->getFaderState();
            std::this_thread::yield();
        }
    });
    const std::vector<std::int16_t> input = sineSamples(2, 48000, 440.0, 10000.0, kFrame);
    // Integer division gives 468 frames.
    const int tenSeconds = 48000 * 10 / kFrame;
    // Limits only the extra waiting for a first event; the first 468 frames are written however
    // long they take.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < tenSeconds || (callbacks == 0 && std::chrono::steady_clock::now() < giveUp); ++i) {
        // The same samples are sent each time, while the pts moves on by one frame.
        AudioFrame frame = makeFrameFrom(kStereo48, input, 0, kFrame, std::int64_t{i} * kFrame);
        ASSERT_EQ(gain->writeFrame(frame), ReturnCode::OK);
    }
    done = true;
    control.join();
    EXPECT_GT(callbacks.load(), 0);

    // The control thread has ended, but its last commands may have left the stage muted, masked or
    // in a fade. Setting all three to neutral has to give back the input exactly, which shows that
    // the race left no lasting damage.
    gain->mute(false);
    EXPECT_EQ(gain->setGainMask(1.0), ReturnCode::OK);
    EXPECT_EQ(gain->setGain(1.0, 0, 0), ReturnCode::OK);
    AudioFrame frame = makeFrameFrom(kStereo48, input, 0, kFrame);
    EXPECT_EQ(gain->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(samplesOf(recorder->frames().back().frame), input);
}

} // namespace
