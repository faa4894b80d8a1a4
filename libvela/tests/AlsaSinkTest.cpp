// ctest-labels: threads
#include "audio/AlsaSink.h"

#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "Eventually.h"
#include "Exception.h"
#include "FrameFactory.h"
#include "FrameFormat.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "audio/AudioFifo.h"
#include "audio/AudioFrame.h"
#include "ReturnCodePrinter.h"
#include "Sanitizers.h"
#include "UndisturbedRun.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using test::AlsaTestRig;
using test::LogCapture;
using test::makeFrame;
using test::SamplePattern;
using Clock = std::chrono::steady_clock;

const FrameFormat kS16Stereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
const FrameFormat kS32Stereo48(ChannelLayout::STEREO, SampleFormat::S32I, 48000);

class AlsaSinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initializeAudioLib(); }

    /// Writes `count` RAMP frames of `samples` samples, continuing the ramp.
    void writeRamp(AlsaSink& sink, const FrameFormat& format, int count, int samples, std::int64_t pts = -1) {
        for (int i = 0; i < count; ++i) {
            AudioFrame frame = makeFrame(format, samples, pts < 0 ? rampIndex : pts, SamplePattern::RAMP, rampIndex);
            rampIndex += samples;
            ASSERT_EQ(sink.writeFrame(frame), ReturnCode::OK) << "frame " << i;
        }
    }

    /// A sink on "tee" (PulseAudio) with `count` RAMP frames of `samples`
    /// written from the ramp's start. A run in which the device underran
    /// already, a busy machine holding the writer off past the buffer, is not
    /// the test's: it is played again, three times at most.
    std::unique_ptr<AlsaSink> teeAfterACleanRun(int bufferSize, int periodSize, int count, int samples) {
        std::unique_ptr<AlsaSink> sink;
        for (int attempt = 0; attempt < 3 && (!sink || sink->getNumXruns() != 0); ++attempt) {
            sink.reset();
            rampIndex = 0;
            log.clear();
            sink = std::make_unique<AlsaSink>("tee", kS16Stereo48, bufferSize, periodSize);
            writeRamp(*sink, kS16Stereo48, count, samples);
        }
        EXPECT_EQ(sink->getNumXruns(), 0) << "an underrun in each of three runs";
        return sink;
    }

    AlsaTestRig rig;
    LogCapture log;
    std::int64_t rampIndex = 0;
};

TEST_F(AlsaSinkTest, NullDeviceCountsEveryWrittenSampleWithoutWarnings) {
    AlsaSink sink("null", kS16Stereo48, 0, 0);
    writeRamp(sink, kS16Stereo48, 100, 480);
    EXPECT_EQ(sink.getSampleCount(), 48000);
    EXPECT_EQ(sink.getNumXruns(), 0);
    EXPECT_EQ(log.count("mismatch"), 0) << log.dump();
    EXPECT_EQ(log.count("", Poco::Message::PRIO_WARNING), 0) << log.dump();
}

TEST_F(AlsaSinkTest, UngrantableBufferSizeWarnsAndStillPlays) {
    AlsaSink sink("null", kS16Stereo48, 1000000000, 0);
    EXPECT_EQ(log.count("buffer size mismatch: requested=1000000000 obtained=", Poco::Message::PRIO_WARNING), 1)
        << log.dump();
    writeRamp(sink, kS16Stereo48, 10, 480);
    EXPECT_EQ(sink.getSampleCount(), 4800);
}

TEST_F(AlsaSinkTest, FilePcmReceivesTheFramesByteIdentical) {
    {
        AlsaSink sink("raw_out", kS16Stereo48, 0, 0);
        writeRamp(sink, kS16Stereo48, 7, 509);
        EXPECT_EQ(sink.getBufferLevel(44100), -1);
        EXPECT_GE(sink.getBufferLevel(1000), 0);
        EXPECT_GE(sink.getBufferLevel(48000), 0);
        sink.drain(true);
        AudioFrame late = makeFrame(kS16Stereo48, 10);
        EXPECT_EQ(sink.writeFrame(late), ReturnCode::E_BADSTATE);
    }
    const std::vector<std::int16_t> samples = test::readRawS16(rig.rawOutPath());
    ASSERT_EQ(samples.size(), 7u * 509u * 2u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], test::rampValue(static_cast<std::int64_t>(i / 2))) << "sample " << i;
    }
}

TEST_F(AlsaSinkTest, ConstructionFailuresThrowWithTheirText) {
    const FrameFormat s16Stereo44(ChannelLayout::STEREO, SampleFormat::S16I, 44100);
    const struct {
        const char* device;
        FrameFormat format;
        bool ioError; // else UnsupportedException
        const char* text;
    } cases[] = {
        {"no_such_device", kS16Stereo48, true, "error opening alsa device 'no_such_device'. res="},
        {"fixed48", s16Stereo44, true, "snd_pcm_hw_params_set_rate failed"},
        {"raw_out", FrameFormat(ChannelLayout::STEREO, SampleFormat::S16P, 48000), false, "Unsupported sample format"},
        {"raw_out", FrameFormat(ChannelLayout::STEREO, SampleFormat::FLTP, 48000), false, "Unsupported sample format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + std::string(" ") + getSampleFormatName(c.format.sampleFormat()));
        log.clear();
        try {
            AlsaSink sink(c.device, c.format, 0, 0);
            ADD_FAILURE() << "no exception";
        } catch (const InputOutputException& e) {
            EXPECT_TRUE(c.ioError) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        } catch (const UnsupportedException& e) {
            EXPECT_FALSE(c.ioError) << e.what();
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(log.count(c.text, Poco::Message::PRIO_ERROR), 1) << log.dump();
    }
}

TEST_F(AlsaSinkTest, FramesThatDoNotFitAreRefusedWithoutTouchingTheDevice) {
    const FrameFormat mono(ChannelLayout::MONO, SampleFormat::S16I, 48000);
    const struct {
        const char* name;
        FrameFormat sinkFormat;
        AudioFrame frame;
    } cases[] = {
        {"fast, no samples", kS16Stereo48, AudioFrame()},
        {"fast, S32I frame", kS16Stereo48, makeFrame(kS32Stereo48, 480)},
        {"fast, mono frame", kS16Stereo48, makeFrame(mono, 480)},
        {"generic, no samples", kS32Stereo48, AudioFrame()},
        {"generic, S16I frame", kS32Stereo48, makeFrame(kS16Stereo48, 480)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::remove(rig.rawOutPath().c_str());
        {
            AlsaSink sink("raw_out", c.sinkFormat, 0, 0);
            AudioFrame frame = c.frame;
            EXPECT_EQ(sink.writeFrame(frame), ReturnCode::E_BADVAL);
            EXPECT_EQ(sink.getSampleCount(), 0);
        }
        EXPECT_EQ(log.count("refusing a frame", Poco::Message::PRIO_ERROR), 1) << log.dump();
        EXPECT_EQ(test::readBinaryFile(rig.rawOutPath()).size(), 0u);
    }
}

TEST_F(AlsaSinkTest, GenericSinkPlaysS32FramesWithRepeatedTimestamps) {
    {
        AlsaSink sink("raw_out", kS32Stereo48, 4096, 1024);
        writeRamp(sink, kS32Stereo48, 100, 480, 0); // every frame at pts 0
        EXPECT_EQ(sink.getSampleCount(), 48000);
        EXPECT_EQ(sink.getBufferLevel(1000), -1);
        EXPECT_EQ(sink.getBufferLevel(48000), -1);
        EXPECT_EQ(sink.getNumXruns(), -1);
    }
    EXPECT_EQ(log.count("Opening ALSA device...", Poco::Message::PRIO_INFORMATION), 1) << log.dump();
    EXPECT_EQ(test::readBinaryFile(rig.rawOutPath()).size(), 384000u);
}

TEST_F(AlsaSinkTest, GenericSinkOnAMissingDeviceThrowsFromEveryWrite) {
    AlsaSink sink("no_such_device", kS32Stereo48, 0, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        AudioFrame frame = makeFrame(kS32Stereo48, 480);
        EXPECT_THROW(sink.writeFrame(frame), InputOutputException);
    }
    EXPECT_EQ(log.count("failed to initialize avdevice averror=", Poco::Message::PRIO_ERROR), 2) << log.dump();
    EXPECT_EQ(sink.getSampleCount(), 0);
}

// A run whose later frames met an underrun of their own (a busy machine held
// the writer or the sound server off past the buffer) proves nothing about the
// recovery and runs again; a sink that keeps underrunning fails every run.
TEST_F(AlsaSinkTest, UnderrunOnAPacedDeviceIsRecoveredAndLaterAudioPlays) {
    rig.startPulse();
    std::unique_ptr<AlsaSink> played;
    test::runUntilUndisturbed(
        3,
        [&] {
            played.reset();
            played = teeAfterACleanRun(4096, 1024, 20, 480);
            AlsaSink& sink = *played;
            const int levelMs = sink.getBufferLevel(1000);
            EXPECT_GT(levelMs, 0);
            EXPECT_LE(levelMs, 4096 * 1000 / 48000);
            const std::int64_t before = sink.getSampleCount();

            std::this_thread::sleep_for(std::chrono::milliseconds(levelMs + 1500));
            AudioFrame starved = makeFrame(kS16Stereo48, 480);
            EXPECT_EQ(sink.writeFrame(starved), ReturnCode::OK);
            EXPECT_EQ(sink.getNumXruns(), 1);
            EXPECT_EQ(sink.getSampleCount(), before) << "the frame that met the underrun is dropped";
            EXPECT_EQ(log.count("alsa xrun (recovered) level=", Poco::Message::PRIO_WARNING), 1) << log.dump();

            const std::size_t recordedBefore = test::readBinaryFile(rig.teePath()).size();
            writeRamp(sink, kS16Stereo48, 20, 480);
            EXPECT_EQ(sink.getSampleCount(), before + 20 * 480);
            EXPECT_GE(test::readBinaryFile(rig.teePath()).size(), recordedBefore + 19 * 480 * 4);
        },
        [&] { return played->getNumXruns() > 1; });
}

// With default sizes a period holds several frames of 1024 samples, which the
// sink gathers into larger writes. Whatever it had accepted reaches the device
// once, in order, also when an underrun comes while frames are held; only the
// frame that met the underrun is lost. Five lengths of the first run leave
// every number of held frames, up to the one the next frame no longer fits.
TEST_F(AlsaSinkTest, GatheredFramesPlayInOrderAcrossAnUnderrun) {
    rig.startPulse();
    for (const int first : {70, 71, 72, 73, 74}) {
        SCOPED_TRACE("first run of " + std::to_string(first) + " frames");
        {
            const std::unique_ptr<AlsaSink> played = teeAfterACleanRun(0, 0, first, 1024);
            AlsaSink& sink = *played;
            EXPECT_EQ(sink.getSampleCount(), first * 1024);
            const int levelMs = sink.getBufferLevel(1000);
            EXPECT_GT(levelMs, 0);
            EXPECT_LE(levelMs, 500 + 125);

            std::this_thread::sleep_for(std::chrono::milliseconds(levelMs + 1000));
            AudioFrame starved = makeFrame(kS16Stereo48, 1024, 0, SamplePattern::RAMP, 20000);
            EXPECT_EQ(sink.writeFrame(starved), ReturnCode::OK);
            EXPECT_EQ(sink.getNumXruns(), 1);
            EXPECT_EQ(sink.getSampleCount(), first * 1024) << "the frame that met the underrun is dropped";

            writeRamp(sink, kS16Stereo48, 40, 1024);
            EXPECT_EQ(sink.getSampleCount(), (first + 40) * 1024);
            sink.drain(true);
        }
        // Each opening of the device starts its recording anew.
        const std::vector<std::int16_t> samples = test::readRawS16(rig.teePath());
        ASSERT_EQ(samples.size(), (first + 40) * 1024u * 2u);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i], test::rampValue(static_cast<std::int64_t>(i / 2))) << "sample " << i;
        }
    }
}

// A device that stops taking frames and keeps its descriptor quiet (a sound
// server's stream that no longer plays): the writer is not held for the
// wedge's 15 s. Within a few seconds the sink restarts the device, counts
// the frames it could not place as an underrun, and a second of audio
// written after it plays on the restarted device.
TEST_F(AlsaSinkTest, AWedgedDeviceIsRestartedAndPlaysOn) {
    const std::string control = rig.dir().file("wedge.control");
    rig.addPacedDevice("wedge_out", {{"control", control}});
    AlsaSink sink("wedge_out", kS16Stereo48, 4800, 1200);
    writeRamp(sink, kS16Stereo48, 20, 480); // fills the 100 ms buffer and starts it
    rig.sendPacedControl(control, "wedge 15000");

    const Clock::time_point wedged = Clock::now();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writeRamp(sink, kS16Stereo48, 120, 480);
        written = true;
    });
    EXPECT_TRUE(test::eventually([&] { return written.load(); }, std::chrono::seconds(10)))
        << "the writer is held by the wedged device\n"
        << log.dump();
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - wedged).count();
    EXPECT_LT(seconds, 10.0) << "the writer was held " << seconds << " s";
    EXPECT_GE(sink.getNumXruns(), 1);
    EXPECT_EQ(log.count("alsa device took nothing for ", Poco::Message::PRIO_WARNING), 1) << log.dump();
}

TEST_F(AlsaSinkTest, CountersCanBeReadWhileAWriterBlocks) {
    rig.startPulse();
    // 170 ms of buffer, 500 ms written: the writer blocks for the rest, and a
    // loaded machine does not hold it off long enough to underrun.
    AlsaSink sink("pa_out", kS16Stereo48, 8192, 2048);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writeRamp(sink, kS16Stereo48, 50, 480);
        written = true;
    });
    std::int64_t last = 0;
    while (!written) {
        const std::int64_t count = sink.getSampleCount();
        EXPECT_GE(count, last);
        last = count;
        EXPECT_GE(sink.getBufferLevel(1000), 0);
        EXPECT_EQ(sink.getNumXruns(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.join();
    EXPECT_EQ(sink.getSampleCount(), 50 * 480);
}

// A sound server that dies under a playing sink and comes back: playback
// resumes by itself within 2 s, on both paths, and the outage costs a
// handful of log lines, not one per frame.
TEST_F(AlsaSinkTest, PlaybackResumesWhenTheDeviceComesBack) {
    for (const FrameFormat& format : {kS16Stereo48, kS32Stereo48}) {
        SCOPED_TRACE(format.toString());
        log.clear();
        rig.startPulse();
        auto sink = std::make_shared<AlsaSink>("pa_out", format, 4096, 1024);
        auto fifo = std::make_shared<AudioFifo>(format, 48000);
        fifo->setFrameSink(sink);
        fifo->startDispatcher(); // plays silence while empty
        // A sound server just started on a busy machine took more than 3 s
        // to take a new stream's first 200 ms; the outage below is the test.
        ASSERT_TRUE(test::eventually([&] { return sink->getSampleCount() > 9600; }, std::chrono::seconds(10)))
            << log.dump();

        rig.killPulse();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const std::size_t outageLines = log.texts(sink->getSinkName()).size();
        EXPECT_GE(outageLines, 1u);
        EXPECT_LE(outageLines, 8u) << log.dump();

        rig.startPulse();
        const std::int64_t before = sink->getSampleCount();
        // The sink's part: it reopens within 2 s of the server's return.
        EXPECT_TRUE(test::eventually([&] { return log.contains("alsa device 'pa_out' reopened"); },
                                     std::chrono::seconds(2) * test::kSanitizerSlowdown))
            << log.dump();
        // As at the first start, a sound server just started on a busy
        // machine may take the reopened stream's first 200 ms late.
        EXPECT_TRUE(test::eventually([&] { return sink->getSampleCount() > before + 9600; }, std::chrono::seconds(10)))
            << log.dump();
        EXPECT_LE(log.texts(sink->getSinkName()).size(), outageLines + 4) << log.dump();
        fifo.reset();
        sink.reset();
        rig.stopPulse();
    }
}

// Records the PulseAudio test sink's monitor (48 kHz stereo S16): what the
// sink really plays, when it plays it.
class MonitorRecording {
public:
    explicit MonitorRecording(const AlsaTestRig& rig) : path(rig.dir().file("monitor.raw")) {
        parec = test::PeerProcess::start(rig.dir().file("parec.log"), 0, [&](const std::vector<std::uint16_t>&) {
            return std::vector<std::string>{
                "/usr/bin/parec", "--raw",        "--device=testsink.monitor", "--format=s16le",
                "--rate=48000",   "--channels=2", "--latency-msec=10",         path};
        });
    }

    /// Whether a sample well above silence has been recorded by now.
    bool heardSound() {
        const std::string bytes = test::readBinaryFile(path);
        for (; scanned + 2 <= bytes.size(); scanned += 2) {
            std::int16_t sample;
            std::memcpy(&sample, bytes.data() + scanned, 2);
            if (std::abs(static_cast<int>(sample)) > 1000) {
                return true;
            }
        }
        return false;
    }

private:
    std::string path;
    std::unique_ptr<test::PeerProcess> parec;
    std::size_t scanned = 0;
};

// The application opens its sink with sizes 0, and its mixer writes as fast
// as the sink takes frames, silence while no source plays. Whatever the
// device's largest buffer (about 22 s through the PulseAudio plugin), a
// source that starts must be heard within a second.
TEST_F(AlsaSinkTest, DefaultSizesPlayWhatIsWrittenWithinASecond) {
    rig.startPulse();
    MonitorRecording monitor(rig);
    AlsaSink sink("pa_out", kS16Stereo48, 0, 0);
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<bool> soundWritten{false};
    Clock::time_point firstSoundWrite;
    std::thread writer([&] {
        std::int64_t index = 0;
        while (!stop) {
            // Silence first, long enough to fill a default buffer.
            const bool sound = Clock::now() - start >= std::chrono::milliseconds(1500);
            if (sound && !soundWritten) {
                firstSoundWrite = Clock::now();
                soundWritten = true;
            }
            AudioFrame frame =
                makeFrame(kS16Stereo48, 480, index, sound ? SamplePattern::RAMP : SamplePattern::SILENCE, 4000 + index);
            index += 480;
            if (sink.writeFrame(frame) != ReturnCode::OK) {
                ADD_FAILURE() << "write failed";
                return;
            }
        }
    });
    bool heard = false;
    if (test::eventually([&] { return soundWritten.load(); }, std::chrono::seconds(5))) {
        const auto deadline = firstSoundWrite + std::chrono::seconds(1);
        while (!(heard = monitor.heardSound()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const auto heardAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - firstSoundWrite);
    const int levelMs = sink.getBufferLevel(1000);
    stop = true;
    writer.join();
    EXPECT_TRUE(heard) << "not heard " << heardAfter.count() << " ms after it was written; " << levelMs << " ms queued";
    EXPECT_LE(levelMs, 500);

    // The granted sizes are logged: at most 500 ms, in periods of a quarter.
    const auto records = log.records();
    const std::string prefix = "no buffer size requested: obtained=";
    unsigned long buffer = 0;
    unsigned long period = 0;
    for (const auto& record : records) {
        if (record.text.rfind(prefix, 0) == 0) {
            EXPECT_EQ(record.priority, Poco::Message::PRIO_INFORMATION);
            ASSERT_EQ(std::sscanf(record.text.c_str() + prefix.size(), "%lu period=%lu", &buffer, &period), 2)
                << record.text;
        }
    }
    EXPECT_GT(buffer, 0u) << log.dump();
    EXPECT_LE(buffer, 24000u);
    EXPECT_NEAR(static_cast<double>(period), buffer / 4.0, buffer / 16.0);
}

} // namespace
} // namespace vela
