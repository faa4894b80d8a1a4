// ctest-batch
// The paced test PCM: pacing and skew, the signals it captures, what it
// records and decodes on playback, exclusive opens and the control file.
#include "AlsaTestRig.h"
#include "CoreWait.h"
#include "PacedClock.h"
#include "PeerProcess.h"
#include "TestPcm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>

namespace vela::test {
namespace {

// The capture count a time code frame carries.
std::int64_t timecodeAt(const std::vector<std::int16_t>& samples, std::size_t frame) {
    return (static_cast<std::int64_t>(samples[frame * 2 + 1]) << 15) | samples[frame * 2];
}

std::vector<std::int16_t> timecodeFrames(std::int64_t first, std::size_t frames) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t index = first + static_cast<std::int64_t>(i);
        samples.push_back(static_cast<std::int16_t>(index & 0x7fff));
        samples.push_back(static_cast<std::int16_t>((index >> 15) & 0x7fff));
    }
    return samples;
}

struct PacingCase {
    const char* name;
    double ppm;
};

class PacedPcmPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(PacedPcmPacing, CapturesAtItsSkewedRate) {
    AlsaTestRig rig;
    rig.addPacedDevice("cap", {{"ppm", std::to_string(GetParam().ppm)}});
    const PacedCount count = countPacedCapture("cap", GetParam().ppm, 2.0, 64);
    // 2 s at 1000 ppm is 96 frames: the tolerance tells every case apart.
    EXPECT_NEAR(static_cast<double>(count.counted), count.expected, 8.0);
}

INSTANTIATE_TEST_SUITE_P(Skews, PacedPcmPacing,
                         ::testing::Values(PacingCase{"fast", 1000}, PacingCase{"slow", -1000}, PacingCase{"exact", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    snd_pcm_format_t format;
};

class PacedPcmTimecode : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PacedPcmTimecode, EveryFrameTellsWhenItWasCaptured) {
    AlsaTestRig rig;
    rig.addPacedDevice("tc", {{"source", "timecode"}, {"ppm", "500"}});
    TestPcm::Setup setup;
    setup.format = GetParam().format;
    TestPcm pcm("tc", setup);
    const auto samples = pcm.read(4800);
    const std::int64_t readAt = monotonicNs();
    for (std::size_t i = 1; i < 4800; ++i) {
        ASSERT_EQ(timecodeAt(samples, i), timecodeAt(samples, i - 1) + 1) << "frame " << i;
    }
    // The count runs from the monotonic clock's origin at the skewed rate;
    // the last frame was captured just before the read returned, or longer
    // before when a busy machine held this thread off.
    const double capturedAt = static_cast<double>(timecodeAt(samples, 4799)) / (48000.0 * 1.0005);
    const double readAtS = static_cast<double>(readAt) * 1e-9;
    const double readAtLow = std::fmod(readAtS * 48000.0 * 1.0005, 1 << 30) / (48000.0 * 1.0005);
    EXPECT_LE(capturedAt, readAtLow + 0.001);
    EXPECT_GE(capturedAt, readAtLow - 0.05);
}

INSTANTIATE_TEST_SUITE_P(Formats, PacedPcmTimecode,
                         ::testing::Values(FormatCase{"s16", SND_PCM_FORMAT_S16_LE},
                                           FormatCase{"s32", SND_PCM_FORMAT_S32_LE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacedPcm, SineHasItsFrequencyAndLevel) {
    AlsaTestRig rig;
    rig.addPacedDevice("sine", {{"source", "sine"}, {"frequency", "1000"}, {"level", "-12"}});
    TestPcm pcm("sine", {});
    const auto samples = pcm.read(48000 / 4);
    int peak = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size() / 2; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(samples[i * 2])));
        crossings += samples[(i - 1) * 2] < 0 && samples[i * 2] >= 0;
        ASSERT_EQ(samples[i * 2], samples[i * 2 + 1]);
    }
    EXPECT_NEAR(20 * std::log10(peak / 32767.0), -12.0, 0.1);
    EXPECT_NEAR(crossings, 250, 1);
}

TEST(PacedPcm, FileSourceLoops) {
    AlsaTestRig rig;
    std::vector<std::int16_t> pattern;
    for (int i = 0; i < 100; ++i) {
        pattern.push_back(static_cast<std::int16_t>(i * 10));
        pattern.push_back(static_cast<std::int16_t>(-i * 10));
    }
    std::ofstream(rig.dir().file("in.raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(pattern.size() * 2));
    rig.addPacedDevice("looped", {{"source", "file"}, {"infile", rig.dir().file("in.raw")}});
    TestPcm pcm("looped", {});
    const auto samples = pcm.read(1000);
    // The first frame is wherever the device clock stood; from there it loops.
    const int first = samples[0] / 10;
    for (std::size_t i = 0; i < 1000; ++i) {
        const int expected = static_cast<int>((first + i) % 100) * 10;
        ASSERT_EQ(samples[i * 2], expected) << i;
        ASSERT_EQ(samples[i * 2 + 1], -expected) << i;
    }
}

TEST(PacedPcm, PlaybackRecordsDecodesAndIsPaced) {
    AlsaTestRig rig;
    rig.addPacedDevice(
        "play", {{"outfile", rig.dir().file("out.raw")}, {"decode", rig.dir().file("decode.log")}, {"ppm", "-250"}});
    TestPcm::Setup setup;
    setup.stream = SND_PCM_STREAM_PLAYBACK;
    setup.period = 480;
    setup.buffer = 9600;
    TestPcm pcm("play", setup);
    const std::int64_t first = 1000000;
    const auto frames = timecodeFrames(first, 48000 / 2);
    const auto heldOffBefore = coreWait();
    const std::int64_t started = monotonicNs();
    ASSERT_EQ(pcm.write(frames), 24000);
    const double heldOff = std::chrono::duration<double>(coreWait() - heldOffBefore).count();
    snd_pcm_drain(pcm.handle());
    const double took = static_cast<double>(monotonicNs() - started) * 1e-9;
    EXPECT_NEAR(took, 0.5 / (1 - 250e-6), 0.03);

    EXPECT_EQ(readBinaryFile(rig.dir().file("out.raw")),
              std::string(reinterpret_cast<const char*>(frames.data()), frames.size() * 2));
    // One line per 100 ms: frames 4800 apart play 4800 / (48000 (1 - 250 ppm)) s apart.
    std::istringstream lines(readTextFile(rig.dir().file("decode.log")));
    std::vector<std::pair<std::int64_t, std::int64_t>> decoded;
    std::int64_t plays = 0, index = 0;
    while (lines >> plays >> index) {
        decoded.emplace_back(plays, index);
    }
    ASSERT_EQ(decoded.size(), 5u);
    for (std::size_t i = 1; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].second - decoded[i - 1].second, 4800) << i;
        EXPECT_NEAR(static_cast<double>(decoded[i].first - decoded[i - 1].first), 4800 / (48000 * (1 - 250e-6)) * 1e9,
                    1000);
    }
    EXPECT_EQ(decoded[0].second, first);
    // The write starts the device: its first frame plays at once, later only by
    // what this thread waited for a core before the write got to start it.
    const double firstPlays = static_cast<double>(decoded[0].first - started) * 1e-9;
    EXPECT_GE(firstPlays, -0.01);
    EXPECT_LE(firstPlays, 0.01 + heldOff);
}

TEST(PacedPcm, DecodeSkipsSilenceAndSamplesNearAWrap) {
    AlsaTestRig rig;
    rig.addPacedDevice("play", {{"decode", rig.dir().file("decode.log")}});
    TestPcm::Setup setup;
    setup.stream = SND_PCM_STREAM_PLAYBACK;
    setup.period = 480;
    setup.buffer = 9600;
    TestPcm pcm("play", setup);
    std::vector<std::int16_t> frames(2 * 1000, 0);                   // silence first
    const auto code = timecodeFrames((5 << 15) + 32767 - 100, 4800); // wraps 100 frames in
    frames.insert(frames.end(), code.begin(), code.end());
    ASSERT_EQ(pcm.write(frames), 5800);
    snd_pcm_drain(pcm.handle());
    std::istringstream lines(readTextFile(rig.dir().file("decode.log")));
    std::int64_t plays = 0, index = 0;
    ASSERT_TRUE(lines >> plays >> index);
    // The first usable frame is past the wrap's margin: low bits 256 of block 6.
    EXPECT_EQ(index, (6 << 15) + 256);
}

TEST(PacedPcm, SecondOpenIsBusyInThisAndAnotherProcess) {
    AlsaTestRig rig;
    rig.addPacedDevice("excl", {{"source", "sine"}});
    rig.addPacedDevice("shared", {{"source", "sine"}, {"exclusive", "off"}});
    TestPcm first("excl", {});
    int error = 0;
    TestPcm second("excl", {}, &error);
    EXPECT_EQ(error, -EBUSY);
    EXPECT_FALSE(second.isOpen());

    const std::string log = rig.dir().file("arecord.log");
    EXPECT_NE(runProgram({"/usr/bin/arecord", "-q", "-D", "excl", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "1",
                          rig.dir().file("busy.wav")},
                         log),
              0);
    EXPECT_NE(readTextFile(log).find("Device or resource busy"), std::string::npos) << readTextFile(log);

    TestPcm sharedA("shared", {});
    TestPcm sharedB("shared", {}, &error);
    EXPECT_EQ(error, 0);
}

TEST(PacedPcm, AplayAndArecordRunOnIt) {
    AlsaTestRig rig;
    rig.addPacedDevice("rec", {{"source", "sine"}});
    rig.addPacedDevice("out", {{"outfile", rig.dir().file("played.raw")}});
    const std::string wav = rig.dir().file("rec.wav");
    const std::string log = rig.dir().file("tools.log");
    ASSERT_EQ(
        runProgram({"/usr/bin/arecord", "-q", "-D", "rec", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "1", wav},
                   log),
        0)
        << readTextFile(log);
    ASSERT_EQ(runProgram({"/usr/bin/aplay", "-q", "-D", "out", wav}, log), 0) << readTextFile(log);
    EXPECT_EQ(readBinaryFile(rig.dir().file("played.raw")).size(), 48000u * 4);
}

TEST(PacedPcm, StallDeliversNothingThenResumesOnTime) {
    AlsaTestRig rig;
    const std::string control = rig.dir().file("control");
    rig.addPacedDevice("tc", {{"source", "timecode"}, {"control", control}});
    TestPcm pcm("tc", {});
    auto before = pcm.read(480);
    rig.sendPacedControl(control, "stall 200");
    const std::int64_t stalledAt = monotonicNs();
    // What was captured before the stall still comes; then nothing for 200 ms.
    std::vector<std::int16_t> samples;
    std::int64_t gapStart = 0;
    std::int64_t gapNs = 0;
    std::int64_t last = monotonicNs();
    while (monotonicNs() - stalledAt < 400'000'000) {
        auto block = pcm.read(64);
        const std::int64_t now = monotonicNs();
        if (now - last > gapNs) {
            gapNs = now - last;
            gapStart = static_cast<std::int64_t>(samples.size() / 2);
        }
        last = now;
        samples.insert(samples.end(), block.begin(), block.end());
    }
    // Nothing came for the stall's length. A reader held off by a loaded
    // machine sees a longer gap: that the device resumed on time is read
    // from its own count below.
    EXPECT_GE(static_cast<double>(gapNs) * 1e-6, 180);
    // Frames of the stall are lost: the count jumps by the stall's length.
    std::int64_t jump = 0;
    for (std::size_t i = 1; i < samples.size() / 2; ++i) {
        if (timecodeAt(samples, i) != timecodeAt(samples, i - 1) + 1) {
            EXPECT_EQ(jump, 0) << "a second jump at " << i;
            jump = timecodeAt(samples, i) - timecodeAt(samples, i - 1) - 1;
            EXPECT_NEAR(static_cast<double>(i), static_cast<double>(gapStart), 64);
        }
    }
    EXPECT_NEAR(static_cast<double>(jump), 9600, 200);
}

TEST(PacedPcm, ControlInjectsXrunsAndUnplugs) {
    AlsaTestRig rig;
    const std::string control = rig.dir().file("control");
    const std::string stats = rig.dir().file("stats");
    rig.addPacedDevice("dev", {{"source", "sine"}, {"control", control}, {"stats", stats}});
    int error = 0;
    {
        TestPcm pcm("dev", {});
        pcm.read(480);
        rig.sendPacedControl(control, "xrun");
        pcm.read(4800, &error);
        EXPECT_EQ(error, -EPIPE);
        ASSERT_EQ(snd_pcm_prepare(pcm.handle()), 0);
        pcm.read(480, &error);
        EXPECT_EQ(error, 0);

        rig.sendPacedControl(control, "unplug");
        pcm.read(4800, &error);
        EXPECT_LT(error, 0);
        TestPcm whileUnplugged("dev", {}, &error);
        EXPECT_EQ(error, -ENODEV);
    }
    TestPcm stillUnplugged("dev", {}, &error);
    EXPECT_EQ(error, -ENODEV);
    rig.sendPacedControl(control, "replug");
    TestPcm replugged("dev", {}, &error);
    ASSERT_EQ(error, 0);
    replugged.read(480, &error);
    EXPECT_EQ(error, 0);
    EXPECT_NE(readTextFile(stats).find("xruns=1"), std::string::npos) << readTextFile(stats);
}

TEST(PacedPcm, ClientLaterThanABufferIsAnXrun) {
    AlsaTestRig rig;
    const std::string stats = rig.dir().file("stats");
    rig.addPacedDevice("cap", {{"source", "sine"}, {"stats", stats}});
    rig.addPacedDevice("play", {});
    int error = 0;
    TestPcm::Setup setup;
    setup.buffer = 1024; // 21 ms
    // The first read starts the device: a reader the machine held off past
    // the buffer already finds an xrun there. Opened again, three times at most.
    std::unique_ptr<TestPcm> capture;
    error = -EPIPE;
    for (int attempt = 0; attempt < 3 && error == -EPIPE; ++attempt) {
        capture.reset();
        capture = std::make_unique<TestPcm>("cap", setup);
        capture->read(64, &error);
    }
    ASSERT_EQ(error, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    capture->read(64, &error);
    EXPECT_EQ(error, -EPIPE);

    setup.stream = SND_PCM_STREAM_PLAYBACK;
    TestPcm playback("play", setup);
    EXPECT_EQ(playback.write(std::vector<std::int16_t>(2048, 0)), 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(playback.write(std::vector<std::int16_t>(128, 0)), -EPIPE);
}

TEST(PacedPcm, SkewChangeRebasesWithoutAJump) {
    AlsaTestRig rig;
    const std::string control = rig.dir().file("control");
    rig.addPacedDevice("tc", {{"source", "timecode"}, {"control", control}});
    TestPcm pcm("tc", {});
    pcm.read(4800);
    rig.sendPacedControl(control, "ppm 5000");
    const auto start = pcm.read(64);
    // Frames made in a second at the new rate: read ones plus those waiting,
    // counted between two moments, each taken on both sides of its count (a
    // busy machine may hold the thread off in between).
    const std::int64_t fromEarly = monotonicNs();
    const snd_pcm_sframes_t waitingBefore = snd_pcm_avail(pcm.handle());
    const std::int64_t fromLate = monotonicNs();
    std::vector<std::int16_t> samples;
    while (monotonicNs() - fromLate < 1'000'000'000) {
        const auto block = pcm.read(64);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    const std::int64_t toEarly = monotonicNs();
    const snd_pcm_sframes_t waitingAfter = snd_pcm_avail(pcm.handle());
    const std::int64_t toLate = monotonicNs();
    const auto made =
        static_cast<double>(static_cast<snd_pcm_sframes_t>(samples.size() / 2) + waitingAfter - waitingBefore);
    // 5000 ppm over a second is 240 frames.
    const double framesPerNs = 1e-9 * 48000 * 1.005;
    EXPECT_GE(made, static_cast<double>(toEarly - fromLate) * framesPerNs - 10);
    EXPECT_LE(made, static_cast<double>(toLate - fromEarly) * framesPerNs + 10);
    for (std::size_t i = 1; i < samples.size() / 2; ++i) {
        ASSERT_EQ(timecodeAt(samples, i), timecodeAt(samples, i - 1) + 1) << i;
    }
    EXPECT_EQ(timecodeAt(samples, 0), timecodeAt(start, 63) + 1);
}

} // namespace
} // namespace vela::test
