// ctest-labels: threads
// ctest-batch
#include "audio/NullBufferAlgorithm.h"

#include "FakeChainControl.h"
#include "FrameCapture.h"
#include "MediaTools.h"
#include "TestDirectory.h"
#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using Events = std::vector<PlaybackEvent>;

// Whatever the chain reports, the algorithm never steers it: no refill mode,
// no stretching, no gain mask.
TEST(NullBufferAlgorithmTest, NeverTouchesTheChain) {
    // Levels and sizes are in microseconds, so 1500000 is a buffer of 1.5 s. The last row has size
    // 0, where a fill ratio would have nothing to divide by.
    const struct {
        const char* name;
        long long levelUs;
        long long sizeUs;
    } chains[] = {
        {"empty", 0, 1500000},
        {"nearly dry", 1000, 1500000},
        {"full", 1500000, 1500000},
        {"no buffer at all", 0, 0},
    };
    for (const auto& c : chains) {
        SCOPED_TRACE(c.name);
        auto chain = std::make_shared<test::FakeChainControl>();
        chain->levelUs = c.levelUs;
        chain->sizeUs = c.sizeUs;
        NullBufferAlgorithm algorithm;
        algorithm.bindChain(chain);
        // Five seconds of timer time in steps of 100 ms, 51 rounds in all, without any real
        // waiting.
        for (unsigned long long ms = 0; ms <= 5000; ms += 100) {
            algorithm.onTimerEvent(ms);
            algorithm.onPacketWritten();
        }
        algorithm.onDrain();
        algorithm.onPacketWritten();
        // The streamed front() is evaluated only when the expectation fails, and then calls has an
        // entry; on an empty vector it would be undefined.
        EXPECT_TRUE(chain->calls.empty()) << chain->calls.front();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(algorithm.getObjectName().rfind("algo.", 0), 0u) << algorithm.getObjectName();
    }
}

// A file three times longer than the chain's PCM FIFO, pumped while the
// output is still held, arrives whole once the output opens, then ends.
TEST(NullBufferAlgorithmTest, PumpsAWholeFileThroughAHeldChain) {
    test::TestDirectory media;
    // Declared before the chain that gets its sink, so it is destroyed after both the chain and
    // the playback thread.
    test::FrameCapture capture;
    capture.setSkipSilence(true);
    const std::string path = media.file("tone.mp3");
    test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, 3.0, 2, 48000);
    auto input = std::make_shared<StreamInput>();
    ASSERT_TRUE(input->open(path, "", {}, CodecId::UNKNOWN).ok);
    GenericDecoderChain::Config config;
    config.streamInfo = input->getSourceInfo()->streams.at(0);
    config.outputFormat = FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
    config.pcmFifoMs = 1000;
    auto chain = std::make_shared<GenericDecoderChain>(config);
    chain->attachSink(capture.sink());
    ASSERT_TRUE(chain->setDispatchMode(SilenceFeedMode::FEED_WHEN_EMPTY).ok);

    PlaybackThread thread(input, chain, std::make_shared<NullBufferAlgorithm>());
    // Long enough for an unpaced pump to run through the file and start draining, which the next
    // check would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(thread.isDraining()) << "the held chain paces the pump";
    EXPECT_EQ(capture.sampleCount(), 0);
    chain->startOutput();

    Events events;
    // If FINISHED never comes, the loop ends here and the comparison of events fails, instead of
    // the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // empty() has to be tested first, since back() needs at least one event.
    while ((events.empty() || events.back() != PlaybackEvent::FINISHED) &&
           std::chrono::steady_clock::now() < deadline) {
        PlaybackEvent event;
        while (thread.readEvent(&event)) {
            events.push_back(event);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The whole list is compared, so a repeated, missing or misplaced event fails too.
    EXPECT_EQ(events, (Events{PlaybackEvent::INPUT_AVAILABLE, PlaybackEvent::INPUT_EOF, PlaybackEvent::FINISHED}));
    // The count is per channel: 3 s at 48000 Hz is 144000 although the tone is stereo. The
    // tolerance of 2400 is 50 ms, room for the delay and padding MP3 encoding adds.
    EXPECT_NEAR(static_cast<double>(capture.sampleCount()), 3 * 48000, 2400);
    capture.releaseAll();
}

} // namespace
} // namespace vela
