// ctest-labels: threads
// ctest-timeout: 300
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerServers.h"
#include "TestCertificates.h"
#include "audio/AlsaSink.h"
#include "audio/FullBufferAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vela {
namespace {

using Clock = std::chrono::steady_clock;
using Events = std::vector<PlaybackEvent>;

const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

/// What a playback run showed its owner.
struct PlaybackRun {
    Events events;
    bool drainingBeforeFinished = false;
    double seconds = 0; ///< until FINISHED
};

class PlaybackEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { rig.startPulse(); }

    /// A 1 kHz 44.1 kHz stereo MP3 of `seconds` in the served directory.
    std::string makeTone(const std::string& name, double seconds) {
        rig.dir().makeDirectory("www");
        const std::string path = rig.dir().file("www/" + name);
        test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, seconds);
        return path;
    }

    /// Plays `url` the way the application's HTTP source does: output enabled
    /// at INPUT_AVAILABLE, events polled until FINISHED or `limit`.
    PlaybackRun play(const std::string& url, unsigned timeoutMs, int thresholdMs, int packetFifoMs, int pcmFifoMs,
                     std::chrono::seconds limit, unsigned bufferSize = 0, unsigned periodSize = 0) {
        auto input = std::make_shared<StreamInput>();
        input->setTimeout(timeoutMs);
        EXPECT_TRUE(input->open(url, "", {}, CodecId::UNKNOWN).ok);
        GenericDecoderChain::Config config;
        config.streamInfo = input->getSourceInfo()->streams.at(0);
        config.outputFormat = kStereo48;
        config.packetFifoMs = packetFifoMs;
        config.pcmFifoMs = pcmFifoMs;
        auto chain = std::make_shared<GenericDecoderChain>(config);
        sink = std::make_shared<AlsaSink>("tee", kStereo48, bufferSize, periodSize);
        chain->attachSink(sink);
        auto algorithm = std::make_shared<FullBufferAlgorithm>(thresholdMs, SilenceFeedMode::WAIT_FOR_DATA);

        PlaybackRun run;
        const auto start = Clock::now();
        PlaybackThread thread(input, chain, algorithm);
        bool draining = false;
        while (Clock::now() - start < limit) {
            // Looked at before the events: the drain must show before FINISHED does.
            draining = draining || thread.isDraining();
            PlaybackEvent event;
            while (thread.readEvent(&event)) {
                run.events.push_back(event);
                if (event == PlaybackEvent::INPUT_AVAILABLE) {
                    EXPECT_TRUE(thread.enableOutput().ok);
                }
            }
            if (!run.events.empty() && run.events.back() == PlaybackEvent::FINISHED) {
                run.drainingBeforeFinished = draining;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        input->abortOngoingIO();
        return run;
    }

    test::AlsaTestRig rig;
    test::LogCapture log;
    std::shared_ptr<AlsaSink> sink;
};

TEST_F(PlaybackEndToEndTest, FileFromHttpPlaysWholeAtItsPitch) {
    const struct {
        double seconds;
        double limitSeconds;
        unsigned bufferSize;
        unsigned periodSize;
    } cases[] = {
        // Longer than the threshold of 10 s.
        {12, 22, 0, 0},
        // Shorter than the threshold: the buffer is played out at the end. The
        // chain stays in FEED_WHEN_EMPTY, so a device that takes audio at memory
        // speed (its buffer not yet full, so not started) would get silence
        // between decoded blocks: a small buffer paces it from the start.
        {5, 15, 8192, 2048},
    };
    test::TestCertificates certs(rig.dir().path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        makeTone("tone.mp3", c.seconds);
        auto nginx = test::startNginx(rig.dir(), certs, "");
        const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/tone.mp3";
        // A busy machine may hold the writer off past a small buffer: a run
        // that underran is played again, and one of three must be clean.
        PlaybackRun run;
        for (int attempt = 0; attempt < 3 && (!sink || sink->getNumXruns() != 0); ++attempt) {
            sink.reset();
            run = play(url, 10000, 10000, 57000, 3000, std::chrono::seconds(static_cast<int>(c.limitSeconds)),
                       c.bufferSize, c.periodSize);
        }
        EXPECT_EQ(run.events,
                  (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::INPUT_EOF, PlaybackEvent::FINISHED}));
        EXPECT_TRUE(run.drainingBeforeFinished);
        EXPECT_LT(run.seconds, c.limitSeconds);
        EXPECT_EQ(sink->getNumXruns(), 0) << "an underrun in each of three runs";
        sink.reset();
        // Until the refill completes the FIFO feeds silence whenever it runs
        // empty, and the output is enabled at the first packet: silent gaps
        // near the start are expected, lost or repeated audio is not.
        EXPECT_NEAR(test::toneSeconds(rig.teePath(), true), c.seconds, 0.05);
        // The pitch of the tone itself: on a slow machine the gaps are many
        // and would dominate the spectrum.
        const std::vector<std::int16_t> recorded = test::withoutGaps(test::readRawS16(rig.teePath()));
        EXPECT_NEAR(test::peakFrequency(recorded, 2, 48000), 1000, 25);
    }
}

TEST_F(PlaybackEndToEndTest, StreamThatStallsRefillsAndPlaysEverything) {
    const std::string path = makeTone("stall.mp3", 4.5);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const auto firstBytes = static_cast<std::size_t>(info.st_size * 2 / 3); // about the first 3 s of 4.5 s (CBR)
    // The pause outlasts the first 3 s with room for a slow start, so the
    // buffer runs dry, and stays within the read timeout.
    auto server = test::startPausingHttpServer(rig.dir(), path, firstBytes, 8);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/stall.mp3";
    const PlaybackRun run = play(url, 15000, 2000, 5000, 500, std::chrono::seconds(25));
    EXPECT_EQ(run.events.back(), PlaybackEvent::FINISHED);
    EXPECT_LT(run.seconds, 25);
    EXPECT_EQ(log.count("buffer level critical", Poco::Message::PRIO_NOTICE), 1) << log.dump();
    sink.reset();
    EXPECT_NEAR(test::toneSeconds(rig.teePath(), true), 4.5, 0.1);
}

} // namespace
} // namespace vela
