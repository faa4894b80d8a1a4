// ctest-labels: threads
// ctest-batch
#include "AudioSignal.h"
#include "Exception.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "PacketCaptureSink.h"
#include "ReturnCodePrinter.h"
#include "audio/AudioEncoder.h"
#include "audio/AudioPacket.h"
#include "audio/GenericEncoderChain.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;
using test::PacketCaptureSink;

// Drives an encoder chain from the outside: frames go in through writeFrame, and a capturing sink
// records the packets, drains and flushes that come out. The helpers build configurations,
// synthesize input and turn S16LE packets back into samples, so that a test can compare output
// with input. Order matters: the sink is attached before audio is written, and without an input
// delay a write blocks until startOutput. The tests cover resampling, the level trigger, the input
// delay, gain, and how start, stop, flush and drain treat audio still inside the chain.
const FrameFormat kStereo48k(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
const FrameFormat kMono48k(ChannelLayout::MONO, SampleFormat::S16I, 48000);

// Uses one format on both sides and a PCM codec, so no resampler is built and samples come out
// with their values unchanged. That is what lets the delay tests compare output and input for
// equality.
GenericEncoderChain::Config pcmConfig(const FrameFormat& format) {
    GenericEncoderChain::Config config;
    config.inputFormat = format;
    config.codecId = CodecId::S16LE;
    config.encoderFormat = format;
    return config;
}

// Mono 48 kHz S16LE behind an input delay (0: none).
GenericEncoderChain::Config delayedConfig(std::uint32_t delayMs) {
    GenericEncoderChain::Config config = pcmConfig(kMono48k);
    config.inputDelayMs = delayMs;
    return config;
}

// The same with the trigger at -20 dB and a window of 500 ms.
GenericEncoderChain::Config triggeredConfig(std::uint32_t delayMs) {
    GenericEncoderChain::Config config = delayedConfig(delayMs);
    config.enableLevelTrigger = true;
    config.levelThresholdDb = -20;
    config.levelWindowMs = 500;
    return config;
}

// Samples of the S16LE packets a sink received, interleaved.
std::vector<std::int16_t> pcmOf(const PacketCaptureSink& sink) {
    std::vector<std::int16_t> samples;
    for (const auto& packet : sink.packets()) {
        const std::size_t first = samples.size();
        // The size is in bytes and a sample takes two: a packet of 1920 bytes adds 960 samples.
        // The resize has to come before the copy, which writes into the new tail.
        samples.resize(first + static_cast<std::size_t>(packet.packet.size) / 2);
        std::memcpy(samples.data() + first, packet.packet.data, static_cast<std::size_t>(packet.packet.size));
    }
    return samples;
}

// Writes `seconds` of a 1 kHz sine of `amplitude` (0: silence) in 960-sample frames.
void feed(GenericEncoderChain& chain, const FrameFormat& format, double seconds, double amplitude,
          std::int64_t& position) {
    const int frame = 960;
    // The durations used here are multiples of 20 ms, so the last frame is full too: 0.2 s gives
    // 9600 samples, ten frames of 960.
    const auto count = static_cast<std::int64_t>(seconds * format.sampleRate());
    const auto samples = test::sineSamples(format.numChannels(), format.sampleRate(), 1000, amplitude, count, position);
    for (std::int64_t first = 0; first < count; first += frame) {
        AudioFrame audio = test::makeFrameFrom(format, samples, first, frame, position + first);
        // A failed ASSERT returns from this helper only. The calling test goes on, with `position`
        // not advanced.
        ASSERT_EQ(chain.writeFrame(audio), ReturnCode::OK);
    }
    // Carried from call to call, so the next tone or silence continues where this one ended.
    position += count;
}

// One pairing of formats; `resampler` tells whether the chain has to convert between them.
struct ResamplerCase {
    const char* name;
    CodecId codec;
    FrameFormat input;
    FrameFormat encoder;
    bool resampler;
};

class ResamplerTest : public ::testing::TestWithParam<ResamplerCase> {};

// Whether a resampler exists is not visible from outside, so the log line serves as the witness.
// Audio is sent through as well, to show that the chain also delivers packets in each of the
// pairings.
TEST_P(ResamplerTest, BuiltOnlyWhenTheEncoderTakesAnotherFormat) {
    const ResamplerCase& c = GetParam();
    LogCapture log;
    GenericEncoderChain::Config config = pcmConfig(c.input);
    config.codecId = c.codec;
    config.encoderFormat = c.encoder;
    GenericEncoderChain chain(config);
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    chain.startOutput();
    std::int64_t position = 0;
    feed(chain, c.input, 0.2, 8000, position);
    // Pushes out what the stages still hold. The sink has to have seen its one drain by the time
    // this returns, as the counters are read right after.
    chain.drain(true);
    // Has to match the chain's message letter for letter, its spelling included; otherwise the
    // cases that expect a resampler fail.
    EXPECT_EQ(log.contains("resampler successfuly initialized."), c.resampler) << log.dump();
    EXPECT_GT(sink->count(), 0u);
    EXPECT_EQ(sink->drains(), 1);
}

// The AAC case configures the same format twice and still expects a resampler, because what counts
// is the sample format the codec takes, not the one configured. The last argument turns the case
// name into the test name, which gtest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplerTest,
    ::testing::Values(ResamplerCase{"equal", CodecId::S16LE, kStereo48k, kStereo48k, false},
                      ResamplerCase{"aac_wants_float", CodecId::AAC, kStereo48k, kStereo48k, true},
                      ResamplerCase{"rate", CodecId::S16LE, kStereo48k,
                                    FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100), true},
                      ResamplerCase{"layout", CodecId::S16LE, kStereo48k, kMono48k, true}),
    [](const ::testing::TestParamInfo<ResamplerCase>& info) { return std::string(info.param.name); });

TEST(GenericEncoderChainTest, WriterWaitsUntilTheOutputStarts) {
    GenericEncoderChain chain(pcmConfig(kStereo48k));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    std::atomic<bool> written{false};
    // The write needs a thread of its own, since it blocks until this one calls startOutput.
    std::thread writer([&] {
        AudioFrame frame = test::makeFrame(kStereo48k, 300);
        EXPECT_EQ(chain.writeFrame(frame), ReturnCode::OK);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A correct chain cannot fail here on a slow machine, as the write ends only after the start
    // below. EXPECT is used because an early return would destroy a joinable thread, which
    // terminates the process.
    EXPECT_FALSE(written);
    EXPECT_EQ(sink->count(), 0u);
    chain.startOutput();
    writer.join();
    // The waiting frame is encoded once the switch opens, not dropped.
    EXPECT_EQ(sink->count(), 1u);
}

// Runs 2 s of silence, 2 s of tone, 2 s of silence and 1 s of tone. The trigger opens at 2 s,
// closes 0.5 s after the tone ends, and opens again at 6 s.
TEST(GenericEncoderChainTest, TriggerOpensOnLoudInputAndClosesAfterTheWindow) {
    LogCapture log;
    GenericEncoderChain chain(triggeredConfig(0));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    std::mutex mutex;
    std::vector<bool> changes;
    chain.setOnLevelStatusCallback([&](bool above) {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(above);
    });
    chain.startOutput();
    // Amplitude 6 dB below full scale, about 16422. The threshold of -20 dB lies at about 3277, so
    // the tone is well above it.
    const double loud = 32767 * std::pow(10.0, -6.0 / 20);
    std::int64_t position = 0;
    feed(chain, kMono48k, 2, 0, position);
    EXPECT_EQ(sink->count(), 0u) << "nothing before the first rise";
    feed(chain, kMono48k, 2, loud, position);
    feed(chain, kMono48k, 2, 0, position);
    feed(chain, kMono48k, 1, loud, position);
    // The closed state at the beginning is not reported: the first call is the first rise. Two
    // rises and one fall also give the log counts below.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(log.count("Enabling encoder chain! Peak level "), 2);
    EXPECT_EQ(log.count("Disabling encoder chain! Peak level "), 1);
    // 3 s of tone and the window of silence before the fall.
    const auto encoded = pcmOf(*sink);
    // The slack of 0.05 s is 2400 samples, two and a half input frames.
    EXPECT_NEAR(static_cast<double>(encoded.size()) / 48000, 3.5, 0.05);
    ASSERT_GE(encoded.size(), 960u);
    const std::vector<std::int16_t> firstFrame(encoded.begin(), encoded.begin() + 960);
    // A sine of amplitude 16422 has an RMS of about 11612. A leading frame of silence would give 0
    // and show that the trigger had let audio through too early.
    EXPECT_GT(test::rms(firstFrame), 10000) << "the first encoded frame is the loud one";
}

// Float input lets the peak and the threshold come from the same value, 0.1f, or about -20 dB. A
// level equal to the threshold has to count as reaching it.
TEST(GenericEncoderChainTest, PeakExactlyAtTheThresholdIsARise) {
    const FrameFormat floats(ChannelLayout::MONO, SampleFormat::FLTP, 48000);
    GenericEncoderChain::Config config = pcmConfig(floats);
    config.encoderFormat = kMono48k;
    config.enableLevelTrigger = true;
    config.levelThresholdDb = 20 * std::log10(0.1f);
    config.levelWindowMs = 100;
    GenericEncoderChain chain(config);
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    std::vector<bool> changes;
    chain.setOnLevelStatusCallback([&](bool above) { changes.push_back(above); });
    chain.startOutput();
    AudioFrame frame = test::makeFrame(floats, 480, 0, test::SamplePattern::SILENCE);
    // One sample of 480 is set, so only a peak measurement reaches the threshold; the RMS of this
    // frame is about -47 dB. The format is planar, and data[0] is the plane of the single channel.
    reinterpret_cast<float*>(frame.frame->data[0])[7] = 0.1f;
    EXPECT_EQ(chain.writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(changes, std::vector<bool>{true});
}

// Mono samples that tell their own place: sample i is i % 30000.
std::vector<std::int16_t> ramp(std::size_t count) {
    // The wrap at 30000 keeps the values inside 16 bits. It is longer than the largest lag tested,
    // 24000 samples, so a shift by one of those lags changes the values and cannot pass unseen.
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(i % 30000);
    }
    return samples;
}

std::vector<std::int16_t> prefix(const std::vector<std::int16_t>& samples, std::size_t count) {
    // `count` must not exceed the number of samples, since the iterators are not checked.
    return std::vector<std::int16_t>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count));
}

ReturnCode writeRamp(GenericEncoderChain& chain, const std::vector<std::int16_t>& input, std::int64_t first,
                     int samples) {
    // `first` is both the offset into the ramp and the position of the frame, so the two agree.
    // The code is returned unchecked because one caller expects a refusal.
    AudioFrame frame = test::makeFrameFrom(kMono48k, input, first, samples, first);
    return chain.writeFrame(frame);
}

struct DelayCase {
    const char* name;
    std::uint32_t delayMs;
    int frame;
    // Samples the line holds once full: (n - 1) frames, n the fewest whole
    // frames that reach the delay.
    std::size_t lag;
};

class InputDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(InputDelayTest, OutputLagsByTheHeldFramesAndADrainDeliversThem) {
    const DelayCase& c = GetParam();
    LogCapture log;
    GenericEncoderChain chain(delayedConfig(c.delayMs));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    chain.startOutput();
    const auto input = ramp(48000);
    std::size_t written = 0;
    // Writes whole frames only. Both frame sizes in use divide 48000, into 50 frames of 960 or 48
    // of 1000, so the whole ramp is written.
    for (; written + static_cast<std::size_t>(c.frame) <= input.size(); written += static_cast<std::size_t>(c.frame)) {
        ASSERT_EQ(writeRamp(chain, input, static_cast<std::int64_t>(written), c.frame), ReturnCode::OK);
    }
    EXPECT_EQ(log.contains("using a frame delay of"), c.delayMs != 0);
    // The encoder cuts blocks of its frame size and keeps the remainder.
    const auto block = static_cast<std::size_t>(chain.getFrameSize());
    const auto encoded = pcmOf(*sink);
    // The integer division drops the part of a block that the encoder keeps. For 500 ms, 48000 -
    // 23040 = 24960 samples have left the delay line, and the whole blocks among them are out.
    EXPECT_EQ(encoded.size(), (written - c.lag) / block * block);
    EXPECT_EQ(encoded, prefix(input, encoded.size())) << "the stream starts with the first frame written";
    chain.drain(true);
    // After the drain nothing is missing: the held frames and the encoder's remainder have
    // followed in order.
    EXPECT_EQ(pcmOf(*sink), prefix(input, written));
    EXPECT_EQ(sink->drains(), 1);
}

// At 48 kHz, 500 ms is 24000 samples or 25 frames, of which 24 stay held. 510 ms needs 25.5,
// rounded up to 26, and holds 25. 100 ms in frames of 1000 needs 5 and holds 4. 10 ms is reached
// by a single frame, so nothing is held.
INSTANTIATE_TEST_SUITE_P(Cases, InputDelayTest,
                         ::testing::Values(DelayCase{"none", 0, 960, 0}, DelayCase{"below_one_frame", 10, 960, 0},
                                           DelayCase{"whole_frames", 500, 960, 24 * 960},
                                           DelayCase{"between_frames", 510, 960, 25 * 960},
                                           DelayCase{"odd_frames", 100, 1000, 4 * 1000}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

TEST(GenericEncoderChainTest, DelayTakesFramesBeforeTheStartAndTheSwitchHoldsTheRest) {
    GenericEncoderChain chain(delayedConfig(100)); // 4800 samples: five frames of 960
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    const auto input = ramp(5 * 960);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(writeRamp(chain, input, i * 960, 960), ReturnCode::OK);
    }
    std::atomic<bool> written{false};
    // The fifth write pushes the oldest frame out of the line towards the closed switch and blocks
    // there, hence the thread.
    std::thread writer([&] {
        EXPECT_EQ(writeRamp(chain, input, 4 * 960, 960), ReturnCode::OK);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written) << "the fifth frame fills the line and its oldest waits at the switch";
    EXPECT_EQ(sink->count(), 0u);
    chain.startOutput();
    writer.join();
    // The start released one frame; the other four are still in the line and need the drain.
    chain.drain(true);
    EXPECT_EQ(pcmOf(*sink), input);
}

TEST(GenericEncoderChainTest, DrainOfAChainNeverStartedEndsAndEncodesNothing) {
    GenericEncoderChain chain(delayedConfig(500));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    const auto input = ramp(10 * 960);
    for (int i = 0; i < 10; ++i) {
        // A delay of 500 ms holds 24 frames, so these ten stay in the line and no write blocks,
        // though the output was never started.
        ASSERT_EQ(writeRamp(chain, input, i * 960, 960), ReturnCode::OK);
    }
    // Runs apart from the test thread, so that a drain stuck at the switch shows as a timeout and
    // not as a hanging test.
    auto drained = std::async(std::launch::async, [&] { chain.drain(true); });
    if (drained.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Has to precede FAIL, which returns: the destructor of a future from std::async waits for
        // its task and would hang with it.
        chain.startOutput(); // lets the drain end so the test can report
        FAIL() << "the drain waited at the switch";
    }
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(sink->drains(), 1);
}

TEST(GenericEncoderChainTest, FlushDiscardsWhatTheDelayHolds) {
    GenericEncoderChain chain(delayedConfig(500));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    chain.startOutput();
    const auto input = ramp(48000);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(writeRamp(chain, input, i * 960, 960), ReturnCode::OK);
    }
    const std::size_t before = sink->count();
    chain.flush();
    // The 24 frames in the delay line are thrown away; a drain would have turned them into
    // packets.
    EXPECT_EQ(sink->count(), before);
    EXPECT_EQ(sink->flushes(), 1);
    // A flushed chain takes no more audio.
    EXPECT_EQ(writeRamp(chain, input, 0, 960), ReturnCode::E_BADSTATE);
}

TEST(GenericEncoderChainTest, TriggeredStreamStartsWithTheAudioOfTheDelayBeforeTheRise) {
    GenericEncoderChain chain(triggeredConfig(500));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    chain.startOutput();
    std::int64_t position = 0;
    feed(chain, kMono48k, 2, 0, position);
    feed(chain, kMono48k, 2, 32767 * std::pow(10.0, -6.0 / 20), position);
    const auto encoded = pcmOf(*sink);
    const auto firstLoud =
        std::find_if(encoded.begin(), encoded.end(), [](std::int16_t v) { return std::abs(v) > 1000; });
    ASSERT_NE(firstLoud, encoded.end());
    // The trigger judges the audio as it arrives, while the encoder gets it delayed. When the
    // first loud frame comes in, 24 silent frames of 960 are ahead of it, so the tone starts 0.48
    // s into the stream, within 0.03 of 0.5.
    EXPECT_NEAR(static_cast<double>(firstLoud - encoded.begin()) / 48000, 0.5, 0.03);
}

TEST(GenericEncoderChainTest, GainAndStop) {
    GenericEncoderChain chain(pcmConfig(kMono48k));
    auto sink = std::make_shared<PacketCaptureSink>();
    chain.attachSink(sink);
    EXPECT_EQ(chain.setGain(-1.0), ReturnCode::E_BADVAL);
    EXPECT_EQ(chain.setGain(0.5), ReturnCode::OK);
    chain.startOutput();
    std::int64_t position = 0;
    feed(chain, kMono48k, 0.5, 16000, position);
    const auto encoded = pcmOf(*sink);
    const auto reference = test::sineSamples(1, 48000, 1000, 16000, static_cast<std::int64_t>(encoded.size()));
    // A gain of 0.5 is 20 * log10(0.5) = -6.02 dB. The reference is as long as the output, so both
    // RMS values cover the same stretch.
    EXPECT_NEAR(test::ratioDb(test::rms(encoded), test::rms(reference)), -6.02, 0.1);
    chain.stopOutput();
    const std::size_t before = sink->count();
    // After a stop, writes still return OK, which feed asserts, and the audio is dropped. Before
    // the first start they would block instead.
    feed(chain, kMono48k, 0.5, 16000, position);
    EXPECT_EQ(sink->count(), before);
}

TEST(GenericEncoderChainTest, StageFailuresPassOut) {
    GenericEncoderChain::Config config = pcmConfig(kStereo48k);
    config.enableLevelTrigger = true;
    config.levelWindowMs = 0;
    // The braces matter: with parentheses the statement would declare a variable named `config`
    // instead of building a chain from the existing one.
    EXPECT_THROW(GenericEncoderChain{config}, InvalidArgumentsException);
    // Each case starts from a fresh configuration, so that only its own error can be the cause.
    config = pcmConfig(kStereo48k);
    config.codecId = CodecId::OPUS;
    // Opus does not work at 44100 Hz.
    config.encoderFormat = FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 44100);
    EXPECT_THROW(GenericEncoderChain{config}, UnsupportedException);
    config = pcmConfig(FrameFormat(ChannelLayout::STEREO, SampleFormat::S32I, 48000));
    config.enableLevelTrigger = true;
    // A valid window, unlike the one in the first case, leaves the 32-bit input as the reason for
    // the refusal.
    config.levelWindowMs = 100;
    EXPECT_THROW(GenericEncoderChain{config}, UnsupportedException);
}

} // namespace
