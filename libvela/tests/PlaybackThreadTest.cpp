// ctest-labels: threads
// ctest-batch
#include "audio/PlaybackThread.h"

#include "Exception.h"
#include "FrameCapture.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "RtpToneSender.h"
#include "audio/BufferingAlgorithm.h"
#include "audio/FullBufferAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/SdpGenerator.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vela {
namespace {

using Clock = std::chrono::steady_clock;
using Events = std::vector<PlaybackEvent>;

const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

/// An algorithm that does nothing, or throws from onPacketWritten.
class TestAlgorithm : public BufferingAlgorithm {
public:
    // The flag is fixed at construction, because the callback may run on another thread than the
    // test's.
    explicit TestAlgorithm(bool throwing = false) : throwing(throwing) {}
    void onPacketWritten() override {
        if (throwing) {
            throw std::runtime_error("algorithm exploded");
        }
    }
    void onTimerEvent(unsigned long long) override {}
    void onDrain() override {}

private:
    bool throwing;
};

// Runs a PlaybackThread on a local file or an RTP stream, with a frame capture in place of a sound
// device. The order of the helpers matters: the input is opened first, because makeChain reads its
// first stream, and openRtp must run before a sender is created, because it picks the port.
class PlaybackThreadTest : public ::testing::Test {
protected:
    /// A local MP3 of `seconds`, opened.
    std::shared_ptr<StreamInput> openFile(double seconds) {
        const std::string path = media.file("sine.mp3");
        test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, seconds);
        auto input = std::make_shared<StreamInput>();
        EXPECT_TRUE(input->open(path, "", {}, CodecId::UNKNOWN).ok);
        return input;
    }
    /// An RTP input from SDP on a free port pair.
    std::shared_ptr<StreamInput> openRtp(unsigned timeoutMs) {
        rtpPort = test::freeRtpPort();
        auto input = std::make_shared<StreamInput>();
        input->setTimeout(timeoutMs);
        EXPECT_TRUE(input->openSdp(SdpGenerator::forUrl(test::RtpToneSender::url(rtpPort))).ok);
        return input;
    }
    // Throws if the input has no stream. A pcmFifoMs of 0 builds the chain without a PCM FIFO, so
    // no decoded audio is held back there.
    std::shared_ptr<GenericDecoderChain> makeChain(const StreamInput& input, int pcmFifoMs) {
        GenericDecoderChain::Config config;
        config.streamInfo = input.getSourceInfo()->streams.at(0);
        config.outputFormat = kStereo48;
        config.pcmFifoMs = pcmFifoMs;
        auto chain = std::make_shared<GenericDecoderChain>(config);
        chain->attachSink(capture.sink());
        return chain;
    }
    // Collects events in order until FINISHED is the last one. On timeout it returns what it has,
    // so the caller's comparison fails and shows the partial list. Events are consumed: a second
    // call on the same thread would find no FINISHED and wait out its whole timeout.
    static Events waitForFinished(PlaybackThread& thread, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        Events events;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            PlaybackEvent event;
            while (thread.readEvent(&event)) {
                events.push_back(event);
            }
            // Checked only after the queue is empty, so an event that directly follows FINISHED
            // still lands in the list and spoils the comparison.
            if (!events.empty() && events.back() == PlaybackEvent::FINISHED) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return events;
    }

    test::LogCapture log;
    test::TestDirectory media;
    test::FrameCapture capture;
    std::uint16_t rtpPort = 0;
};

TEST_F(PlaybackThreadTest, StreamThatEndsReportsAvailableEofFinished) {
    auto input = openFile(1);
    auto chain = makeChain(*input, 0);
    PlaybackThread thread(input, chain, std::make_shared<TestAlgorithm>());
    ASSERT_TRUE(thread.enableOutput().ok);
    bool drainingSeenFirst = true;
    while (!thread.isFinished()) {
        // The finished flag is read before the draining flag: if the thread ends between the loop
        // condition and this line, draining must already be visible. The opposite order could miss
        // a drain that began between the two reads.
        const bool finished = thread.isFinished();
        drainingSeenFirst = drainingSeenFirst && (!finished || thread.isDraining());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(drainingSeenFirst);
    EXPECT_TRUE(thread.isDraining());
    // The loop above read no events, so this also shows that they stay queued, in order, after the
    // thread has finished.
    EXPECT_EQ(waitForFinished(thread),
              (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::INPUT_EOF, PlaybackEvent::FINISHED}));
    EXPECT_FALSE(input->isOpen());
    // One second at 48 kHz is 48000 samples; the tolerance of 2000 is about 42 ms.
    EXPECT_NEAR(static_cast<double>(capture.sampleCount()), 48000, 2000);

    // Starts with a value this run never reports, so an unchanged variable proves that a failed
    // readEvent does not write to its argument.
    PlaybackEvent untouched = PlaybackEvent::INPUT_ERROR;
    EXPECT_FALSE(thread.readEvent(&untouched));
    EXPECT_EQ(untouched, PlaybackEvent::INPUT_ERROR);
    // Once finished, enabling is refused even though it succeeded before, and the start message
    // still counts one.
    EXPECT_EQ(thread.enableOutput(), ReturnCode::E_BADSTATE);
    EXPECT_EQ(log.count("cannot start output: finished=true", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(log.count("start chain audio output", Poco::Message::PRIO_INFORMATION), 1);
}

TEST_F(PlaybackThreadTest, RtpWithoutSenderTimesOutWithoutInputAvailable) {
    auto input = openRtp(1000);
    // Without a PCM FIFO: a held one would keep the final drain waiting until
    // the output is enabled or the thread destroyed.
    auto chain = makeChain(*input, 0);
    PlaybackThread thread(input, chain, std::make_shared<FullBufferAlgorithm>(2800, SilenceFeedMode::WAIT_FOR_DATA));
    // No packet ever arrived, so INPUT_AVAILABLE is missing and the timeout takes the place of the
    // end-of-file event.
    EXPECT_EQ(waitForFinished(thread), (Events{PlaybackEvent::INPUT_TIMEOUT, PlaybackEvent::FINISHED}));
    EXPECT_EQ(log.count("read timeout (t=1000ms)", Poco::Message::PRIO_ERROR), 1) << log.dump();
}

TEST_F(PlaybackThreadTest, EnableOutputStartsTheChainOnce) {
    auto input = openRtp(10000);
    test::RtpToneSender sender(rtpPort);
    auto chain = makeChain(*input, 0);
    PlaybackThread thread(input, chain, std::make_shared<TestAlgorithm>());
    EXPECT_TRUE(thread.enableOutput().ok);
    // A repeated call succeeds without starting the chain again, which the single log line
    // confirms.
    EXPECT_TRUE(thread.enableOutput().ok);
    EXPECT_EQ(log.count("start chain audio output", Poco::Message::PRIO_INFORMATION), 1);
    // 4800 samples are 100 ms of sound, enough to know that audio really flows before the stop.
    EXPECT_TRUE(capture.waitForSamples(4800, std::chrono::seconds(5)));
    thread.stop();
    // A stop is not an end of input: no INPUT_EOF is reported and the input stays open for its
    // owner.
    EXPECT_EQ(waitForFinished(thread), (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::FINISHED}));
    EXPECT_FALSE(thread.isDraining()) << "stop leaves the buffer undrained";
    EXPECT_TRUE(input->isOpen());
}

TEST_F(PlaybackThreadTest, ForcedDrainKeepsTheInputOpen) {
    auto input = openRtp(10000);
    test::RtpToneSender sender(rtpPort);
    auto chain = makeChain(*input, 0);
    PlaybackThread thread(input, chain, std::make_shared<TestAlgorithm>());
    EXPECT_EQ(thread.enableOutput(), ReturnCode::OK);
    EXPECT_TRUE(capture.waitForSamples(4800, std::chrono::seconds(5)));
    thread.forceDrain();
    // Checked right after the call, without polling: the draining state must be visible once
    // forceDrain returns. Unlike stop, this way of ending does mark the thread as draining.
    EXPECT_TRUE(thread.isDraining());
    EXPECT_EQ(waitForFinished(thread), (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::FINISHED}));
    EXPECT_TRUE(input->isOpen());
}

TEST_F(PlaybackThreadTest, RefusedConstructionsStartNothing) {
    auto input = openFile(1);
    auto chain = makeChain(*input, 0);
    auto algorithm = std::make_shared<TestAlgorithm>();
    // These attempts share the algorithm that the first real thread uses below. A refused
    // constructor must not bind it, or that construction would throw as well.
    EXPECT_THROW(PlaybackThread(nullptr, chain, algorithm), InvalidArgumentsException);
    EXPECT_THROW(PlaybackThread(input, nullptr, algorithm), InvalidArgumentsException);
    EXPECT_THROW(PlaybackThread(input, chain, nullptr), InvalidArgumentsException);

    PlaybackThread first(input, chain, algorithm);
    EXPECT_EQ(first.enableOutput(), ReturnCode::OK);
    try {
        PlaybackThread second(input, chain, algorithm);
        ADD_FAILURE() << "no exception";
    } catch (const InvalidStateException& e) {
        EXPECT_STREQ(e.what(), "algorithm is already bound to a chain");
    }
    // The first thread still runs to its normal end, so the refused second one did not disturb the
    // input, chain or algorithm they share.
    EXPECT_EQ(waitForFinished(first),
              (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::INPUT_EOF, PlaybackEvent::FINISHED}));
}

// An exception from onPacketWritten does not escape the playback thread. It is logged and reported
// as INPUT_ERROR where INPUT_EOF would stand, and the stream then ends as usual, with the input
// closed and the chain drained.
TEST_F(PlaybackThreadTest, ThrowingAlgorithmEndsTheStreamAsAnInputError) {
    auto input = openFile(1);
    auto chain = makeChain(*input, 0);
    PlaybackThread thread(input, chain, std::make_shared<TestAlgorithm>(true));
    EXPECT_EQ(thread.enableOutput(), ReturnCode::OK);
    EXPECT_EQ(waitForFinished(thread),
              (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::INPUT_ERROR, PlaybackEvent::FINISHED}));
    EXPECT_EQ(log.count("algorithm exploded", Poco::Message::PRIO_ERROR), 1) << log.dump();
    EXPECT_FALSE(input->isOpen());
    EXPECT_TRUE(thread.isDraining());
}

TEST_F(PlaybackThreadTest, DestroyingMidStreamAfterAbortIsQuick) {
    const struct {
        const char* name;
        bool sending; // else the pump waits in a read
    } cases[] = {{"pump blocked in the held chain", true}, {"pump waiting for a packet", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = openRtp(10000);
        std::unique_ptr<test::RtpToneSender> sender;
        if (c.sending) {
            // Sending at four times normal speed fills the 300 ms FIFO quickly; the 250 ms awaited
            // below take roughly 63 ms to send.
            sender = std::make_unique<test::RtpToneSender>(rtpPort, 4.0);
        }
        auto chain = makeChain(*input, 300);
        auto thread = std::make_unique<PlaybackThread>(input, chain, std::make_shared<TestAlgorithm>());
        if (c.sending) {
            // Output held: the PCM FIFO fills and the pump blocks writing.
            while (chain->getBufferLevel(1000) < 250) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Gives the pump time to get stuck. At speed 4 this pause brings about 1200 ms of audio,
        // far more than the 50 ms of room left; without a sender the pump just settles into its
        // read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        // The abort has to precede the destruction: a read may wait up to 10 s, far beyond the 2 s
        // allowed here.
        input->abortOngoingIO();
        thread.reset();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
}

TEST_F(PlaybackThreadTest, DestroyingReleasesAFinalDrainBehindAHeldOutput) {
    auto input = openFile(1);
    // A 2000 ms FIFO holds the whole one-second file, so the pump reaches the end of input without
    // blocking on a full buffer.
    auto chain = makeChain(*input, 2000);
    auto thread = std::make_unique<PlaybackThread>(input, chain, std::make_shared<TestAlgorithm>());
    // The whole file is buffered, the drain waits for an output never enabled.
    while (!thread->isDraining()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A pause long enough to show that the drain does not finish by itself while the output is
    // held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(thread->isFinished());
    const auto start = Clock::now();
    thread.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The buffered second is dropped on destruction and never played out.
    EXPECT_EQ(capture.sampleCount(), 0);
}

} // namespace
} // namespace vela
