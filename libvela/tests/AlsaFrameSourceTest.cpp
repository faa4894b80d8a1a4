// ctest-timeout: 120
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "Exception.h"
#include "FrameCapture.h"
#include "FrameFactory.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "audio/AlsaFrameSource.h"
#include "audio/FrameSinkAdapter.h"
#include "lib/alsa/CaptureRead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;

const FrameFormat kStereo48k(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

/// Samples of the ramp written into test_in.raw: stereo, both channels equal.
std::vector<std::int16_t> rampSamples(int frames) {
    // Interleaved, so the result holds 2 * frames values.
    std::vector<std::int16_t> samples;
    for (int i = 0; i < frames; ++i) {
        samples.push_back(static_cast<std::int16_t>(test::rampValue(i)));
        // The second channel carries the negated ramp, so swapped channels would fail a comparison
        // with the captured samples.
        samples.push_back(static_cast<std::int16_t>(-test::rampValue(i)));
    }
    return samples;
}

/// Swaps the capture read for the life of the object.
class ReadSeam {
public:
    // The exchange installs the replacement and yields the old function in one atomic step. The
    // pointer is global, so every capture read is affected until the destructor puts it back;
    // nested seams must end in reverse order.
    explicit ReadSeam(alsa::CaptureReadFunction read) : previous(alsa::captureRead.exchange(read)) {}
    ~ReadSeam() { alsa::captureRead = previous; }
    ReadSeam(const ReadSeam&) = delete;
    ReadSeam& operator=(const ReadSeam&) = delete;

private:
    alsa::CaptureReadFunction previous;
};

// Answers as snd_pcm_readi does on an overrun, without touching the device or filling the buffer.
snd_pcm_sframes_t overrun(snd_pcm_t*, void*, snd_pcm_uframes_t) {
    return -EPIPE;
}

// Gives each test its own rig and frame capture. Sources are locals of the test bodies, so they
// are destroyed before the rig and the capture they use.
class AlsaFrameSourceTest : public ::testing::Test {
protected:
    /// A source on test_in, reading periods of 256, into `capture`, opened
    /// over `frames` periods of the ramp.
    std::unique_ptr<AlsaFrameSource> openOnRamp(int frames) {
        // The file is filled before the source opens it: openOnRamp(40) writes 256 * 40 = 10240
        // stereo frames, or 20480 values.
        test::writeRawS16(rig.testInPath(), rampSamples(256 * frames));
        auto source = std::make_unique<AlsaFrameSource>("test_in", kStereo48k, 0, 256);
        source->setFrameSink(capture.sink());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed open the test goes on and its first read reports the
        // trouble.
        EXPECT_EQ(source->open(), ReturnCode::OK);
        return source;
    }

    test::AlsaTestRig rig;
    test::FrameCapture capture;
};

TEST_F(AlsaFrameSourceTest, FileCaptureDeliversTheInfileInFramesOfThePeriodWithRunningPts) {
    auto source = openOnRamp(40);
    for (int i = 0; i < 40; ++i) {
        // Preset to a value no successful read gives, so a count left unwritten is noticed.
        int samples = -1;
        ASSERT_EQ(source->readFrame(&samples), ReturnCode::OK);
        EXPECT_EQ(samples, 256);
    }
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 40U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].samples, 256);
        // A frame's pts is the running count after that frame, not before it: the first has 256,
        // the fortieth 10240.
        EXPECT_EQ(frames[i].pts, 256 * static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(capture.samples(), rampSamples(256 * 40));
    EXPECT_EQ(source->getcurrentFrameCount(), 256 * 40);
}

TEST_F(AlsaFrameSourceTest, DefaultSizesOnPulseGiveTheGrantedPeriodAndTheSine) {
    rig.startPulse();
    LogCapture log;
    // Both sizes are 0, so the device's granted period sets the frame length; the loop over the
    // captured frames expects it to be 1024.
    AlsaFrameSource source("pa_sine", kStereo48k, 0, 0);
    source.setFrameSink(capture.sink());
    ASSERT_EQ(source.open(), ReturnCode::OK);
    EXPECT_EQ(log.count("Capture device pa_sine initialized!"), 1) << log.dump();
    while (capture.sampleCount() < 2 * 48000) {
        ASSERT_EQ(source.readFrame(nullptr), ReturnCode::OK);
    }
    // The level depends on how much arrived since the last read, so only its lower bound can be
    // checked. After the close it must be exactly 0.
    EXPECT_GE(source.getBufferLevel(), 0);
    for (const auto& frame : capture.frames()) {
        ASSERT_EQ(frame.samples, 1024);
    }
    // The tolerance accepts a peak from 425 to 455 Hz, since a spectrum of finite length does not
    // hit 440 exactly.
    EXPECT_NEAR(test::peakFrequency(capture.samples(), 2, 48000), 440, 15);
    source.close();
    EXPECT_EQ(source.getBufferLevel(), 0);
}

/// One misuse or failure, on a fresh source.
struct MisuseCase {
    // Becomes the suffix of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    const char* device;
    int sampleRate;
    /// Acts on the source (opened when `open`) and gives the last result.
    std::function<ReturnCode(AlsaFrameSource&, test::FrameCapture&, int& samples)> act;
    bool open;
    ReturnCode result;
    // Expected value of the count passed to `act`; -7 means the call must leave it untouched.
    int samplesAfter;
    // Must be logged exactly once as an error; an empty text skips the check.
    const char* logLine;
};

// Runs every case on the same fixture; `act` gets the fixture's capture so that a case can attach
// the sink itself.
class MisuseTest : public AlsaFrameSourceTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(MisuseTest, AnswersWithItsResultAndLine) {
    const MisuseCase& c = GetParam();
    test::writeRawS16(rig.testInPath(), rampSamples(256 * 20));
    LogCapture log;
    // No sink is set here, which is what the case that reads without one relies on.
    AlsaFrameSource source(c.device, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, c.sampleRate), 0, 256);
    if (c.open) {
        ASSERT_EQ(source.open(), ReturnCode::OK);
    }
    int samples = -7;
    EXPECT_EQ(c.act(source, capture, samples), c.result);
    EXPECT_EQ(samples, c.samplesAfter);
    if (*c.logLine != '\0') {
        EXPECT_EQ(log.count(c.logLine, Poco::Message::PRIO_ERROR), 1) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MisuseTest,
    ::testing::Values(MisuseCase{"read_while_closed", "test_in", 48000,
                                 [](AlsaFrameSource& s, test::FrameCapture&, int& n) { return s.readFrame(&n); }, false,
                                 ReturnCode::E_BADSTATE, -7, "alsa is not open."},
                      MisuseCase{"read_without_sink", "test_in", 48000,
                                 [](AlsaFrameSource& s, test::FrameCapture&, int& n) { return s.readFrame(&n); }, true,
                                 ReturnCode::OK, 256, ""},
                      // The device is still read behind a stopped sink: the count goes on.
                      MisuseCase{"read_behind_drained_sink", "test_in", 48000,
                                 [](AlsaFrameSource& s, test::FrameCapture& capture, int& n) {
                                     s.setFrameSink(capture.sink());
                                     // Drained before the first read, so both reads meet a sink
                                     // that refuses frames.
                                     capture.sink()->drain(true);
                                     const ReturnCode first = s.readFrame(&n);
                                     const ReturnCode second = s.readFrame(&n);
                                     // The case reports the running count instead of the last
                                     // read's: two refused periods still add up to 2 * 256 = 512.
                                     // If the two reads differ in result, -1 makes the case fail.
                                     n = first == second ? static_cast<int>(s.getcurrentFrameCount()) : -1;
                                     return second;
                                 },
                                 true, ReturnCode::E_BADSTATE, 512, ""},
                      MisuseCase{"close_twice", "test_in", 48000,
                                 [](AlsaFrameSource& s, test::FrameCapture&, int& n) {
                                     s.close();
                                     // The second close must do nothing harmful; the read then
                                     // gets the answer of a closed source and leaves the count at
                                     // -7.
                                     s.close();
                                     return s.readFrame(&n);
                                 },
                                 true, ReturnCode::E_BADSTATE, -7, "alsa is not open."},
                      MisuseCase{"second_open", "test_in", 48000,
                                 [](AlsaFrameSource& s, test::FrameCapture&, int& n) {
                                     const ReturnCode again = s.open();
                                     // Only the count matters here: 256 shows that the refused
                                     // second open left the first one working.
                                     static_cast<void>(s.readFrame(&n));
                                     return again;
                                 },
                                 true, ReturnCode::E_BADSTATE, 256, "capture device already open."},
                      MisuseCase{"missing_device", "nosuch", 48000,
                                 [](AlsaFrameSource& s, test::FrameCapture&, int&) { return s.open(); }, false,
                                 ReturnCode::E_IO, -7, "error opening capture alsa device 'nosuch'. res="},
                      MisuseCase{"refused_rate", "fixed48", 44100,
                                 [](AlsaFrameSource& s, test::FrameCapture&, int&) {
                                     // The case opens the source itself, since `open` is false.
                                     // Should a failed open leave it open, E_BADSTATE replaces the
                                     // result and no longer matches E_IO.
                                     const ReturnCode opened = s.open();
                                     return s.isOpen() ? ReturnCode::E_BADSTATE : opened;
                                 },
                                 false, ReturnCode::E_IO, -7, "snd_pcm_hw_params_set_rate"}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// The sound server gone: the device reports an overrun that no recovery can
// mend. That is an error, not an overrun a caller may simply read past.
TEST_F(AlsaFrameSourceTest, AGoneSoundServerIsAnErrorNotAnOverrun) {
    rig.startPulse();
    LogCapture log;
    AlsaFrameSource source("pa_sine", kStereo48k, 4096, 1024);
    ASSERT_EQ(source.open(), ReturnCode::OK);
    // Five good reads first, so that the later failure comes from the kill and not from a stream
    // that never ran.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(source.readFrame(nullptr), ReturnCode::OK);
    }
    rig.killPulse();
    // What the device holds from before the kill is still read: a reader a
    // busy machine held off finds up to its buffer (four periods) there.
    int samples = -1;
    ReturnCode read = ReturnCode::OK;
    // Runs at most 4096 / 1024 + 1 = 5 times: four reads can empty a full buffer, and the fifth
    // has to fail. The loop stops at the first result that is not OK.
    for (int i = 0; i <= 4096 / 1024 && read == ReturnCode::OK; ++i) {
        read = source.readFrame(&samples);
    }
    EXPECT_EQ(read, ReturnCode::E_IO);
    // A failed read writes 0 over the count, unlike a read on a closed source, which leaves it
    // alone.
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(log.count("alsa xrun (recovery FAILED)", Poco::Message::PRIO_ERROR), 1) << log.dump();
}

// A stalled device (its sound server stopped): a wait ends at its deadline,
// or at once on a wake-up from another thread, and reads nothing.
TEST_F(AlsaFrameSourceTest, AWaitEndsAtItsDeadlineOrAtAWakeUpWhileTheDeviceStalls) {
    using Clock = std::chrono::steady_clock;
    const auto secondsSince = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    rig.startPulse();
    AlsaFrameSource source("pa_sine", kStereo48k, 4096, 1024);
    source.setFrameSink(capture.sink());
    ASSERT_EQ(source.open(), ReturnCode::OK);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(source.waitForFrame(2000), ReturnCode::OK);
        ASSERT_EQ(source.readFrame(nullptr), ReturnCode::OK);
    }
    rig.freezePulse(true);
    // What the device had captured still comes; then the waits run out.
    auto start = Clock::now();
    int frames = 0;
    ReturnCode waited = ReturnCode::OK;
    // The wait comes first in the condition, so `waited` holds the latest result when the loop
    // ends. The limit of 100 frames stops a stream that never stalls; `waited` is then still OK
    // and the check below fails.
    while ((waited = source.waitForFrame(500)) == ReturnCode::OK && frames < 100) {
        ASSERT_EQ(source.readFrame(nullptr), ReturnCode::OK);
        ++frames;
        // Restarted after each frame so that only the last wait, the one that runs out, is
        // measured.
        start = Clock::now();
    }
    EXPECT_EQ(waited, ReturnCode::E_TIMEOUT);
    // Allows 50 ms less than the 500 ms asked for, to absorb timer rounding.
    EXPECT_GE(secondsSince(start), 0.45);

    auto waker = std::async(std::launch::async, [&] {
        // The pause lets the main thread get into its wait first. If it is late, the wake-up still
        // ends the wait, as the next step checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        source.wakeUp();
    });
    start = Clock::now();
    // A wake-up gives the same result as a deadline, so only the time tells them apart: under 5
    // seconds of a 20 second wait.
    EXPECT_EQ(source.waitForFrame(20000), ReturnCode::E_TIMEOUT);
    EXPECT_LT(secondsSince(start), 5.0);
    // Joins the waker before the next step, so that its wake-up cannot be mistaken for the one
    // sent there.
    waker.get();
    // A wake-up while nobody waits ends the next wait.
    source.wakeUp();
    start = Clock::now();
    EXPECT_EQ(source.waitForFrame(20000), ReturnCode::E_TIMEOUT);
    EXPECT_LT(secondsSince(start), 5.0);

    // Taken while the device is still frozen; after the thaw one read must add exactly one frame.
    const std::size_t captured = capture.frames().size();
    rig.freezePulse(false);
    // OK here also shows that no earlier wake-up is left over to cut this wait short.
    ASSERT_EQ(source.waitForFrame(5000), ReturnCode::OK);
    ASSERT_EQ(source.readFrame(nullptr), ReturnCode::OK);
    EXPECT_EQ(capture.frames().size(), captured + 1);
    source.close();
    // A closed source answers with E_BADSTATE, so callers can tell it from a wait that ran out.
    EXPECT_EQ(source.waitForFrame(100), ReturnCode::E_BADSTATE);
}

TEST_F(AlsaFrameSourceTest, PlanarFormatsAreRefused) {
    for (const SampleFormat format : {SampleFormat::S16P, SampleFormat::FLTP}) {
        // A fresh capture for each format, so that the count of 1 holds for each refusal
        // separately.
        LogCapture log;
        try {
            AlsaFrameSource source("test_in", FrameFormat(ChannelLayout::STEREO, format, 48000), 0, 0);
            // Reached only when the constructor accepts the format: the refusal must come from
            // construction, before any open.
            ADD_FAILURE() << "no exception";
        } catch (const UnsupportedException& e) {
            EXPECT_STREQ(e.what(), "allowed input sample formats: 1 and 2 ");
        }
        EXPECT_EQ(log.count("allowed input sample formats: 1 and 2 ", Poco::Message::PRIO_ERROR), 1);
    }
}

TEST_F(AlsaFrameSourceTest, AnOverrunLosesItsSamplesAndThePtsGoOnFromTheLastFrame) {
    auto source = openOnRamp(10);
    ASSERT_EQ(source->readFrame(nullptr), ReturnCode::OK);
    {
        LogCapture log;
        // Lives only in this block, so the read after it goes to the real device again.
        ReadSeam seam(&overrun);
        int samples = -1;
        EXPECT_EQ(source->readFrame(&samples), ReturnCode::E_PIPE);
        EXPECT_EQ(samples, 0);
        EXPECT_EQ(log.count("overrun detected.", Poco::Message::PRIO_ERROR), 1) << log.dump();
        // A file device is never in XRUN: the state found is reported instead.
        EXPECT_EQ(log.count("xrun (false alarm) state=", Poco::Message::PRIO_NOTICE), 1) << log.dump();
        // An overrun must not close the source; the caller simply reads on.
        EXPECT_TRUE(source->isOpen());
    }
    ASSERT_EQ(source->readFrame(nullptr), ReturnCode::OK);
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 2U);
    // The frames delivered before and after the overrun have pts 256 and 512: the failed read adds
    // nothing to the count, so the pts show no gap.
    EXPECT_EQ(frames[1].pts, 512);
    EXPECT_EQ(source->getcurrentFrameCount(), 512);
}

TEST_F(AlsaFrameSourceTest, TheCountSurvivesCloseAndOpen) {
    auto source = openOnRamp(4);
    ASSERT_EQ(source->readFrame(nullptr), ReturnCode::OK);
    // Closing must keep the running count: 256 from before plus 256 after the reopen give the
    // second frame its pts of 512, where a reset would give 256.
    source->close();
    EXPECT_FALSE(source->isOpen());
    ASSERT_EQ(source->open(), ReturnCode::OK);
    ASSERT_EQ(source->readFrame(nullptr), ReturnCode::OK);
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[1].pts, 512);
}

} // namespace
