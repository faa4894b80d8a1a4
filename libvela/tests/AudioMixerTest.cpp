// ctest-labels: threads portable
#include "AudioSignal.h"
#include "Exception.h"
#include "FrameFactory.h"
#include "RecordingStage.h"
#include "audio/AudioMixer.h"
#include "audio/MixerChannel.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vela::AudioFrame;
using vela::AudioMixer;
using vela::ChannelLayout;
using vela::FrameFormat;
using vela::MixerChannel;
using vela::ReturnCode;
using vela::SampleFormat;
using namespace vela::test;

// Both formats are interleaved, which the helpers and checks here depend on: data[0] holds the
// samples of every channel.
const FrameFormat kStereo(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
const FrameFormat kMonoS32(ChannelLayout::MONO, SampleFormat::S32I, 48000);

// Every sample of every channel set to `value` (S32I takes it as is).
AudioFrame constantFrame(const FrameFormat& format, int nbSamples, std::int64_t value) {
    // The silent frame only supplies the buffers and the format fields; the loop then overwrites
    // each interleaved value. Any format other than S16I is written as 32-bit integers, so pass
    // S16I or S32I only.
    AudioFrame frame = makeFrame(format, nbSamples, 0, SamplePattern::SILENCE);
    const std::size_t count = static_cast<std::size_t>(nbSamples) * format.numChannels();
    for (std::size_t i = 0; i < count; ++i) {
        if (format.sampleFormat() == SampleFormat::S16I) {
            reinterpret_cast<std::int16_t*>(frame.frame->data[0])[i] = static_cast<std::int16_t>(value);
        } else {
            reinterpret_cast<std::int32_t*>(frame.frame->data[0])[i] = static_cast<std::int32_t>(value);
        }
    }
    return frame;
}

// Runs a write that may block on a thread of its own. The lambda owns a copy of the frame, so a
// temporary can be passed, and it shares ownership of the channel until the write is over. A
// future from std::async waits for its task when it is destroyed, so a test has to unblock the
// write before the future goes out of scope.
std::future<ReturnCode> writeAsync(const std::shared_ptr<MixerChannel>& channel, const AudioFrame& frame) {
    return std::async(std::launch::async,
                      [channel, copy = AudioFrame(frame)]() mutable { return channel->writeFrame(copy); });
}

// A false result means the write is still blocked. The future stays valid, so it can be polled
// again and get() can still be called later.
bool returnsWithin(std::future<ReturnCode>& result, std::chrono::milliseconds limit) {
    return result.wait_for(limit) == std::future_status::ready;
}

// A mixer that delivers into a recording sink. The clipping factor is left at its default, and
// tests that expect plain sums depend on that default being linear.
struct MixerRig {
    explicit MixerRig(const FrameFormat& format = kStereo)
        : mixer(std::make_shared<AudioMixer>(format)),
          recorder(std::make_shared<RecordingFrameStage>("out")) {
        mixer->setFrameSink(recorder);
    }
    // The mixer is only passed to the channel's constructor and the caller receives the shared
    // pointer. Tests that reset this pointer expect the channel to leave the mix at that moment.
    std::shared_ptr<MixerChannel> addChannel() { return std::make_shared<MixerChannel>(mixer); }

    std::shared_ptr<AudioMixer> mixer;
    std::shared_ptr<RecordingFrameStage> recorder;
};

// Checks the arithmetic of the mix. The inputs are added, and the result blends the plain sum with
// its tanh curve according to the clipping factor, then is limited to the range of the sample
// type. With 16384 + 16384 = 32768, which is 1.0 of full scale, factor 0 gives the limit 32767,
// factor 1 gives tanh(1) * 32768 = 24956, and factor 0.5 gives the mean of 32768 and 24956, 28862.
// The limit comes after the blend; otherwise 0.5 would start from 32767.
TEST(AudioMixerTest, AddsInputsAndSoftClips) {
    struct Case {
        FrameFormat format;
        std::vector<std::int64_t> inputs;
        double clipping;
        std::int64_t expected;
    };
    // Half of full scale for S32, so two such inputs add up to 2^31, one more than the type can
    // hold. Sums therefore need a wider type than the samples.
    const std::int64_t s32Half = std::int64_t{1} << 30;
    const Case cases[] = {
        {kStereo, {16384, 16384}, 0.0, 32767},
        {kStereo, {16384, 16384}, 1.0, 24956},
        {kStereo, {16384, 16384}, 0.5, 28862},
        {kStereo, {16384}, 1.0, 15143},
        {kStereo, {16384}, 0.5, 15763},
        {kStereo, {32767, 32767}, 0.0, 32767},
        {kStereo, {-32768, -32768}, 0.0, -32768},
        {kStereo, {1000, -3000, 500}, 0.0, -1500},
        {kMonoS32, {s32Half, s32Half}, 0.0, 2147483647},
        {kMonoS32, {s32Half}, 1.0, std::llround(std::tanh(0.5) * 2147483648.0)},
        {kMonoS32, {-2147483648LL, -1}, 0.0, -2147483648LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inputs.size() << " inputs at " << c.inputs[0] << ", c " << c.clipping);
        MixerRig rig(c.format);
        ASSERT_EQ(rig.mixer->setClippingFactor(c.clipping), ReturnCode::OK);
        std::vector<std::shared_ptr<MixerChannel>> channels;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            channels.push_back(rig.addChannel());
            channels.back()->start(); // else the first writer mixes alone
        }
        // The writes have to run at the same time: each one waits until all started channels have
        // offered samples, so writing one after the other on this thread would block at the first.
        std::vector<std::future<ReturnCode>> writes;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            writes.push_back(writeAsync(channels[i], constantFrame(c.format, 300, c.inputs[i])));
        }
        for (auto& write : writes) {
            ASSERT_TRUE(returnsWithin(write, 5s));
            EXPECT_EQ(write.get(), ReturnCode::OK);
        }
        const auto frames = rig.recorder->frames();
        // All inputs have the same length, so the mix is cut nowhere and comes out as one frame.
        ASSERT_EQ(frames.size(), 1u);
        const AVFrame* out = frames[0].frame;
        ASSERT_EQ(out->nb_samples, 300);
        EXPECT_TRUE(FrameFormat(out) == c.format);
        for (int i = 0; i < 300 * c.format.numChannels(); ++i) {
            const std::int64_t sample = c.format.sampleFormat() == SampleFormat::S16I
                                            ? reinterpret_cast<const std::int16_t*>(out->data[0])[i]
                                            : reinterpret_cast<const std::int32_t*>(out->data[0])[i];
            ASSERT_EQ(sample, c.expected) << "sample " << i;
        }
    }
}

// Two channels with different frame sizes are cut into output frames that end wherever either
// input frame ends. After 1024 samples b has 128 left, so the next output has 128; then a's second
// frame has 896 left, and so on. Both inputs total 9216 samples (9 * 1024 and 8 * 1152), so
// neither writer is left waiting at the end. Nine ends of a and eight of b, with the last one
// shared, make 16 output frames.
TEST(AudioMixerTest, OutputFramesFollowTheShortestRemainder) {
    MixerRig rig;
    auto a = rig.addChannel();
    auto b = rig.addChannel();
    a->start();
    b->start();
    std::thread writerA([&] {
        for (int i = 0; i < 9; ++i) {
            AudioFrame frame = makeFrame(kStereo, 1024, 0, SamplePattern::RAMP, i * 1024);
            ASSERT_EQ(a->writeFrame(frame), ReturnCode::OK);
        }
    });
    std::thread writerB([&] {
        for (int i = 0; i < 8; ++i) {
            // The timestamp 777 must not show up in the output: the mixer counts its own pts from
            // 0.
            AudioFrame frame = makeFrame(kStereo, 1152, 777, SamplePattern::INVERTED_RIGHT, 10000 + i * 1152);
            ASSERT_EQ(b->writeFrame(frame), ReturnCode::OK);
        }
    });
    writerA.join();
    writerB.join();

    const int sizes[] = {1024, 128, 896, 256, 768, 384, 640, 512, 512, 640, 384, 768, 256, 896, 128, 1024};
    const auto frames = rig.recorder->frames();
    ASSERT_EQ(frames.size(), std::size(sizes));
    std::int64_t pts = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        const AVFrame* out = frames[f].frame;
        EXPECT_EQ(out->nb_samples, sizes[f]);
        EXPECT_EQ(out->pts, pts);
        const auto* samples = reinterpret_cast<const std::int16_t*>(out->data[0]);
        for (int i = 0; i < out->nb_samples; ++i) {
            const std::int64_t at = pts + i;
            // Both left inputs rise by one per sample, a from 0 and b from 10000, so the sum rises
            // by two. At the last sample, 9215, it is 28430, still below the S16 limit. On the
            // right the rising parts cancel and -10000 stays. A sample that is lost, repeated or
            // paired with the wrong partner breaks one of the two.
            ASSERT_EQ(samples[2 * i], 10000 + 2 * at) << "left " << at;
            ASSERT_EQ(samples[2 * i + 1], -10000) << "right " << at;
        }
        pts += out->nb_samples;
    }
    // The count is in samples per channel, not in output frames, of which there were 16.
    EXPECT_EQ(rig.mixer->getcurrentFrameCount(), 9216);
}

// The channel is never started explicitly; its first write does that. With no other channel in the
// mix each write returns without a second thread, and each input frame gives one output frame with
// unchanged samples. The pts follow the output count (0, 509, 1018 and so on), not the 3 given in
// the input.
TEST(AudioMixerTest, OneChannelWithoutClippingIsBitExact) {
    for (const FrameFormat& format : {kStereo, kMonoS32}) {
        SCOPED_TRACE(format.toString());
        MixerRig rig(format);
        auto channel = rig.addChannel();
        for (int i = 0; i < 5; ++i) {
            AudioFrame frame = makeFrame(format, 509, 3, SamplePattern::INVERTED_RIGHT, i * 509);
            ASSERT_EQ(channel->writeFrame(frame), ReturnCode::OK);
        }
        const auto frames = rig.recorder->frames();
        ASSERT_EQ(frames.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(frames[i].frame->nb_samples, 509);
            EXPECT_EQ(frames[i].frame->pts, i * 509);
            EXPECT_EQ(firstMismatch(frames[i].frame, SamplePattern::INVERTED_RIGHT, i * 509), -1);
        }
    }
}

// A channel left alone mid-frame goes on from the sample where the mix stopped.
TEST(AudioMixerTest, ChannelLeftAloneGoesOnWhereTheMixStopped) {
    for (const FrameFormat& format : {kStereo, kMonoS32}) {
        SCOPED_TRACE(format.toString());
        MixerRig rig(format);
        auto a = rig.addChannel();
        auto b = rig.addChannel();
        // Only b is started here. That is enough to hold back a's write, which starts a by itself.
        b->start();
        auto pending = writeAsync(a, makeFrame(format, 1000, 0, SamplePattern::RAMP, 0));
        EXPECT_FALSE(returnsWithin(pending, 100ms)); // b holds it back
        // The 400 zeros use up b's whole frame, so b's write returns, while a still has 600 of its
        // 1000 samples and waits for b again. As b adds only zeros, both output frames can be
        // compared with a's ramp directly.
        AudioFrame zeros = makeFrame(format, 400, 0, SamplePattern::SILENCE, 0);
        ASSERT_EQ(b->writeFrame(zeros), ReturnCode::OK);
        EXPECT_FALSE(returnsWithin(pending, 100ms));
        // This is the last owner of b, since its write did not go through writeAsync. Destroying
        // the channel takes it out of the mix, and the remaining 600 samples go out with pts 400.
        b.reset();
        ASSERT_TRUE(returnsWithin(pending, 1s));
        EXPECT_EQ(pending.get(), ReturnCode::OK);

        const auto frames = rig.recorder->frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].frame->nb_samples, 400);
        EXPECT_EQ(frames[1].frame->nb_samples, 600);
        EXPECT_EQ(frames[1].frame->pts, 400);
        EXPECT_EQ(firstMismatch(frames[0].frame, SamplePattern::RAMP, 0), -1);
        EXPECT_EQ(firstMismatch(frames[1].frame, SamplePattern::RAMP, 400), -1);
    }
}

// A MixerChannel is itself a frame sink, so mixers can be chained. Each mixer has a single channel
// here, so the write passes through both and returns on this thread. The ramp starts at 40, not 0,
// so a frame of zeros would not match.
TEST(AudioMixerTest, MixerFeedsAChannelOfAnotherMixer) {
    MixerRig downstream;
    auto upstream = std::make_shared<AudioMixer>(kStereo);
    upstream->setFrameSink(downstream.addChannel());
    MixerChannel input(upstream);
    AudioFrame frame = makeFrame(kStereo, 256, 0, SamplePattern::RAMP, 40);
    ASSERT_EQ(input.writeFrame(frame), ReturnCode::OK);
    const auto frames = downstream.recorder->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(firstMismatch(frames[0].frame, SamplePattern::RAMP, 40), -1);
}

// A channel takes part from start() or from its first write that carries samples, not from its
// creation. A created but unused channel must not block the others.
TEST(AudioMixerTest, OnlyStartedChannelsHoldTheOutputBack) {
    MixerRig rig;
    auto a = rig.addChannel();
    auto idle = rig.addChannel();
    AudioFrame frame = constantFrame(kStereo, 100, 5);
    ASSERT_EQ(a->writeFrame(frame), ReturnCode::OK); // idle is left out
    AudioFrame empty;                                // no samples, no buffers
    // Only the sample format is filled in; layout and rate stay unset. The write must still give
    // OK, because there is nothing to mix.
    empty.frame->format = kStereo.avSampleFormat();
    ASSERT_EQ(idle->writeFrame(empty), ReturnCode::OK); // no samples: not started
    ASSERT_EQ(a->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(rig.recorder->frames().size(), 2u);

    // From here on a has to wait for idle, so the frame count stays at 2 until idle delivers.
    idle->start();
    auto pending = writeAsync(a, frame);
    EXPECT_FALSE(returnsWithin(pending, 200ms));
    EXPECT_EQ(rig.recorder->frames().size(), 2u);
    AudioFrame other = constantFrame(kStereo, 100, 7);
    ASSERT_EQ(idle->writeFrame(other), ReturnCode::OK);
    ASSERT_TRUE(returnsWithin(pending, 1s));
    EXPECT_EQ(pending.get(), ReturnCode::OK);
    const auto frames = rig.recorder->frames();
    ASSERT_EQ(frames.size(), 3u);
    // 100 samples of two channels give 200 values, each 5 + 7 = 12.
    EXPECT_EQ(samplesOf(frames[2].frame), std::vector<std::int16_t>(200, 12));
}

// A flush of all channels ends the waiting writes with OK but drops their samples, and it detaches
// the channels for good: later writes on them give E_BADSTATE. The mixer itself goes on working
// with new channels.
TEST(AudioMixerTest, FlushAllChannelsReleasesWaitingWriters) {
    MixerRig rig;
    auto a = rig.addChannel();
    auto b = rig.addChannel();
    auto silent = rig.addChannel();
    // A started channel that never writes keeps both a and b waiting.
    silent->start();
    auto writeA = writeAsync(a, constantFrame(kStereo, 64, 1));
    auto writeB = writeAsync(b, constantFrame(kStereo, 64, 2));
    EXPECT_FALSE(returnsWithin(writeA, 100ms));

    rig.mixer->flushAllChannels();
    ASSERT_TRUE(returnsWithin(writeA, 1s));
    ASSERT_TRUE(returnsWithin(writeB, 1s));
    EXPECT_EQ(writeA.get(), ReturnCode::OK);
    EXPECT_EQ(writeB.get(), ReturnCode::OK);
    EXPECT_TRUE(rig.recorder->frames().empty());
    AudioFrame frame = constantFrame(kStereo, 64, 3);
    EXPECT_EQ(a->writeFrame(frame), ReturnCode::E_BADSTATE);
    EXPECT_EQ(b->writeFrame(frame), ReturnCode::E_BADSTATE);

    auto fresh = rig.addChannel();
    // This write is made on the test's own thread, so it can only return if the flush has also
    // taken the started channel that never wrote out of the mix.
    EXPECT_EQ(fresh->writeFrame(frame), ReturnCode::OK);
    const auto frames = rig.recorder->frames();
    ASSERT_EQ(frames.size(), 1u);
    // Only the value 3 appears, so nothing of the flushed frames (1 and 2) has leaked into the
    // next output.
    EXPECT_EQ(samplesOf(frames[0].frame), std::vector<std::int16_t>(128, 3));
}

// Draining the mixer passes the drain on to the sink and releases the writer that b was holding
// back. The mixer is not stopped by it: new channels can write and the pts continue.
TEST(AudioMixerTest, DrainStopsTheOutputAndReleasesWritersButPtsGoOn) {
    MixerRig rig;
    auto a = rig.addChannel();
    auto b = rig.addChannel();
    AudioFrame frame = constantFrame(kStereo, 100, 1);
    b->start();
    auto waiting = writeAsync(a, frame);
    EXPECT_FALSE(returnsWithin(waiting, 100ms));
    rig.mixer->drain(true);
    ASSERT_TRUE(returnsWithin(waiting, 1s));
    EXPECT_EQ(waiting.get(), ReturnCode::OK);
    EXPECT_EQ(rig.recorder->sinkState(), vela::SinkState::STOPPED);
    EXPECT_EQ(rig.recorder->callLog()->entries(), std::vector<std::string>{"out.drain"});

    // Mixing goes on for new channels, into a stopped sink, then a new one.
    auto c = rig.addChannel();
    // The sink is stopped by now, yet the channel still gets OK and the 100 samples count towards
    // the pts.
    EXPECT_EQ(c->writeFrame(frame), ReturnCode::OK);
    auto recorder = std::make_shared<RecordingFrameStage>("next");
    rig.mixer->setFrameSink(recorder);
    EXPECT_EQ(c->writeFrame(frame), ReturnCode::OK);
    const auto frames = recorder->frames();
    ASSERT_EQ(frames.size(), 1u);
    // 100 is the length of c's first frame alone. The frame that was waiting at the drain has not
    // advanced the pts, or this would be 200.
    EXPECT_EQ(frames[0].frame->pts, 100);
}

// Without a sink the samples are lost but time goes on: two writes of 480 put the first recorded
// frame at 960.
TEST(AudioMixerTest, WritesWithoutSinkAdvanceThePts) {
    auto mixer = std::make_shared<AudioMixer>(kStereo);
    MixerChannel channel(mixer);
    AudioFrame frame = constantFrame(kStereo, 480, 9);
    EXPECT_EQ(channel.writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(channel.writeFrame(frame), ReturnCode::OK);
    auto recorder = std::make_shared<RecordingFrameStage>("out");
    mixer->setFrameSink(recorder);
    EXPECT_EQ(channel.writeFrame(frame), ReturnCode::OK);
    ASSERT_EQ(recorder->frames().size(), 1u);
    EXPECT_EQ(recorder->frames()[0].frame->pts, 960);
}

TEST(AudioMixerTest, FrameOfAnotherFormatIsRefusedAndLeavesTheChannelAlone) {
    struct Case {
        const char* name;
        FrameFormat mixerFormat;
        FrameFormat frameFormat;
    };
    // Each frame differs from its mixer in one property only: the layout, the sample size, or
    // planar against interleaved storage.
    const Case cases[] = {
        {"mono into stereo", kStereo, FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000)},
        {"S16 into S32", kMonoS32, FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 48000)},
        {"planar into interleaved", kStereo, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16P, 48000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixerRig rig(c.mixerFormat);
        auto wrong = rig.addChannel();
        auto right = rig.addChannel();
        AudioFrame bad = makeFrame(c.frameFormat, 256);
        EXPECT_EQ(wrong->writeFrame(bad), ReturnCode::E_BADVAL);
        // The refused channel was not started: the other one mixes alone.
        AudioFrame good = makeFrame(c.mixerFormat, 256, 0, SamplePattern::RAMP);
        // A timed write, because a refused channel that counted as started would hold this one
        // back indefinitely.
        auto write = writeAsync(right, good);
        ASSERT_TRUE(returnsWithin(write, 1s));
        EXPECT_EQ(write.get(), ReturnCode::OK);
        EXPECT_EQ(rig.recorder->frames().size(), 1u);
    }
}

// A channel that was started and then dropped without flush or drain must not block the mix: its
// destruction alone has to wake the waiting writer. Nothing was taken from a's frame before that,
// so it comes out as one whole frame.
TEST(AudioMixerTest, DestroyingAStartedChannelReleasesTheOthers) {
    MixerRig rig;
    auto a = rig.addChannel();
    auto forgotten = rig.addChannel();
    forgotten->start();
    auto waiting = writeAsync(a, constantFrame(kStereo, 64, 4));
    EXPECT_FALSE(returnsWithin(waiting, 100ms));
    forgotten.reset();
    ASSERT_TRUE(returnsWithin(waiting, 1s));
    EXPECT_EQ(waiting.get(), ReturnCode::OK);
    EXPECT_EQ(rig.recorder->frames().size(), 1u);
}

// Both drain and flush of a single channel remove it from the mixer for good, and later writes
// give E_BADSTATE. Neither affects the sink or the other channels, so a new channel can write at
// once.
TEST(AudioMixerTest, RemovedChannelRefusesWrites) {
    MixerRig rig;
    auto drained = rig.addChannel();
    auto flushed = rig.addChannel();
    drained->drain(true);
    flushed->flush();
    AudioFrame frame = constantFrame(kStereo, 64, 4);
    EXPECT_EQ(drained->writeFrame(frame), ReturnCode::E_BADSTATE);
    EXPECT_EQ(flushed->writeFrame(frame), ReturnCode::E_BADSTATE);
    EXPECT_EQ(rig.recorder->sinkState(), vela::SinkState::IDLE); // a channel's drain stops there
    auto fresh = rig.addChannel();
    EXPECT_EQ(fresh->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(rig.recorder->frames().size(), 1u);
}

TEST(AudioMixerTest, BadConfigurationIsRefused) {
    // The mixer takes interleaved S16 and S32 only and refuses anything else in its constructor,
    // with a fixed message.
    for (SampleFormat format : {SampleFormat::S16P, SampleFormat::FLTP, SampleFormat::NONE}) {
        try {
            AudioMixer mixer(FrameFormat(ChannelLayout::STEREO, format, 48000));
            ADD_FAILURE() << "no exception";
        } catch (const vela::UnsupportedException& e) {
            EXPECT_STREQ(e.what(), "Sorry, supported formats: S16 interleaved, S32 interleaved");
        }
    }
    AudioMixer mixer(kStereo);
    // NaN is listed because each ordering comparison with it is false: a check for "below 0 or
    // above 1" would let it through. The limits 0.0 and 1.0 themselves are valid.
    for (double bad : {-0.1, 1.1, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(mixer.setClippingFactor(bad), ReturnCode::E_BADVAL) << bad;
    }
    EXPECT_EQ(mixer.setClippingFactor(0.0), ReturnCode::OK);
    EXPECT_EQ(mixer.setClippingFactor(1.0), ReturnCode::OK);
}

// An output that blocks (a sound device's write) must keep out neither the
// control calls of other threads nor the writers' next frames, and it still
// sees one write at a time, in order.
TEST(AudioMixerTest, ABlockedOutputWriteKeepsNeitherChannelsNorWritersOut) {
    MixerRig rig;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> writes{0};
    // Runs inside the output write, on the thread that delivers. Only the first write signals and
    // then blocks; a promise can be set once, so a second set_value would throw. The counter is
    // raised on entry and lowered on exit, so a maximum above 1 would mean overlapping writes.
    rig.recorder->setWriteHook([&](AudioFrame&) {
        mostInside = std::max(mostInside.load(), ++inside);
        if (writes++ == 0) {
            entered.set_value();
            released.wait();
        }
        --inside;
    });
    const std::shared_ptr<MixerChannel> inputs[] = {rig.addChannel(), rig.addChannel()};
    for (const auto& input : inputs) {
        input->start();
    }
    // Declared before the clean-up guard on purpose of order: locals are destroyed in reverse, so
    // the guard runs first and the futures, which wait for their tasks, can then finish.
    std::future<ReturnCode> first[2];
    std::future<ReturnCode> next;
    std::future<void> control;
    bool releasedYet = false;
    // Whatever fails below, no writer is left waiting when the futures go.
    const std::shared_ptr<void> cleanUp(nullptr, [&](void*) {
        if (!releasedYet) {
            release.set_value();
        }
        rig.mixer->flushAllChannels();
    });
    for (int i = 0; i < 2; ++i) {
        first[i] = writeAsync(inputs[i], constantFrame(kStereo, 100, i + 1));
    }
    ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);

    // One writer completed the set and is held in the output; the other goes.
    int gone = -1;
    // Which of the two writers carries the mixed frame to the output is up to the scheduler, so
    // both are polled in turn, for at most 100 * 2 * 10 ms = 2 s.
    for (int i = 0; i < 100 && gone < 0; ++i) {
        for (int w = 0; w < 2 && gone < 0; ++w) {
            if (returnsWithin(first[w], 10ms)) {
                gone = w;
            }
        }
    }
    // Runs on another thread so that a blocked call shows up as a timeout. The late channel has to
    // be flushed again: once started, it would hold back the second mix.
    control = std::async(std::launch::async, [&] {
        auto late = rig.addChannel();
        late->start();
        EXPECT_EQ(rig.mixer->setClippingFactor(0.0), ReturnCode::OK);
        late->flush();
    });
    // The outcome is only stored here and checked after the release, so that the measurement is
    // made while the output is still blocked.
    const bool controlWent = control.wait_for(1s) == std::future_status::ready;
    if (gone >= 0) {
        // Uses the same value as this input's first frame, so the second set adds up to 1 + 2 = 3
        // again, whichever writer came free.
        next = writeAsync(inputs[gone], constantFrame(kStereo, 100, gone + 1));
        EXPECT_FALSE(returnsWithin(next, 100ms)) << "the other input has not offered its next frame";
    }
    release.set_value();
    releasedYet = true;
    EXPECT_TRUE(controlWent) << "a channel was added, started and flushed only after the write";
    ASSERT_GE(gone, 0) << "the writer whose frame was mixed waited for the output";

    const int held = 1 - gone;
    ASSERT_TRUE(returnsWithin(first[held], 1s));
    AudioFrame frame = constantFrame(kStereo, 100, held + 1);
    // The held writer's second frame completes the set, which also lets the pending write of the
    // other input return.
    ASSERT_EQ(inputs[held]->writeFrame(frame), ReturnCode::OK);
    ASSERT_TRUE(returnsWithin(next, 1s));
    EXPECT_EQ(mostInside, 1);
    const auto frames = rig.recorder->frames();
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frame->pts, static_cast<std::int64_t>(i) * 100);
        EXPECT_EQ(samplesOf(frames[i].frame), std::vector<std::int16_t>(200, 3));
    }
}

// Three threads with unequal frame sizes have to keep meeting without a deadlock. Each writes
// exactly 48000 samples (100 * 480, 96 * 500, 48 * 1000), so all end together and none waits for a
// channel whose thread has finished.
TEST(AudioMixerTest, ThreeWritersMeetFrameAfterFrame) {
    MixerRig rig;
    const int sizes[] = {480, 500, 1000};
    const std::int16_t values[] = {100, 200, 300};
    std::vector<std::shared_ptr<MixerChannel>> channels;
    for (int i = 0; i < 3; ++i) {
        channels.push_back(rig.addChannel());
        // All channels are started before the first thread runs; otherwise an early writer would
        // be mixed without the others and the sums would differ from 600.
        channels.back()->start();
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            AudioFrame frame = constantFrame(kStereo, sizes[w], values[w]);
            for (int written = 0; written < 48000; written += sizes[w]) {
                ASSERT_EQ(channels[w]->writeFrame(frame), ReturnCode::OK);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    std::int64_t total = 0;
    // The frame sizes vary (480, 20, 460, 40 at first), so only what must hold for each frame is
    // checked: pts without gaps and every sample 100 + 200 + 300 = 600.
    for (const AudioFrame& frame : rig.recorder->frames()) {
        EXPECT_EQ(frame.frame->pts, total);
        total += frame.frame->nb_samples;
        for (std::int16_t s : samplesOf(frame.frame)) {
            ASSERT_EQ(s, 600);
        }
    }
    EXPECT_EQ(total, 48000);
}

} // namespace
