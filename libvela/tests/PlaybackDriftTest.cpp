// ctest-labels: slow
// ctest-timeout: 300
// ctest-long: PlaybackDriftTest.SlowSenderIsAbsorbedByStretchingForThreeMinutes
#include "AlsaTestRig.h"
#include "LogCapture.h"
#include "RtpToneSender.h"
#include "audio/AlsaSink.h"
#include "audio/FullBufferAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/SdpGenerator.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vela {
namespace {

using Clock = std::chrono::steady_clock;

const FrameFormat kStereo48(ChannelLayout::STEREO, SampleFormat::S16I, 48000);

// A sender 0.5 % slower than the device: the algorithm must stretch the audio
// to keep the buffer near full, without a refill, for `duration`. Its level
// is judged in the last `judged` seconds, once the stretch has caught up.
void slowSenderIsAbsorbedByStretching(std::chrono::seconds duration, std::chrono::seconds judged) {
    test::AlsaTestRig rig;
    rig.startPulse();
    test::LogCapture log;

    const std::uint16_t port = test::freeRtpPort();
    auto input = std::make_shared<StreamInput>();
    input->setTimeout(10000);
    ASSERT_TRUE(input->openSdp(SdpGenerator::forUrl(test::RtpToneSender::url(port))).ok);
    // At 0.995 speed the sender falls 5 ms behind per second: 0.5 s over the 100 s run and 0.9 s
    // over the 180 s one.
    test::RtpToneSender sender(port, 0.995);

    GenericDecoderChain::Config config;
    config.streamInfo = input->getSourceInfo()->streams.at(0);
    config.outputFormat = kStereo48;
    config.packetFifoMs = 0;
    config.pcmFifoMs = 3000;
    auto chain = std::make_shared<GenericDecoderChain>(config);
    // The default buffer (at most 500 ms): a shared CI machine can stall the
    // writer longer than a few periods, which is load, not drift.
    auto sink = std::make_shared<AlsaSink>("pa_out", kStereo48, 0, 0);
    chain->attachSink(sink);
    auto algorithm = std::make_shared<FullBufferAlgorithm>(2800, SilenceFeedMode::WAIT_FOR_DATA);
    PlaybackThread thread(input, chain, algorithm);

    // The argument is the number of units per second, so 1000 gives sizes and levels in
    // milliseconds.
    const long long sizeMs = chain->getBufferSize(1000);
    const auto start = Clock::now();
    bool enabled = false;
    std::vector<long long> lateLevels;
    // With 100 s in total and 30 s judged, sampling starts at second 70.
    const auto judgedFrom = duration - judged;
    auto nextSample = start + judgedFrom;
    while (Clock::now() - start < duration && !thread.isFinished()) {
        // The test plays the owner's part: it drives the timer about every 100 ms and empties the
        // event queue, whose contents do not matter here.
        thread.onTimerEvent();
        PlaybackEvent event;
        while (thread.readEvent(&event)) {
        }
        const long long level = chain->getBufferLevel(1000);
        // The output stays off until the level passes the algorithm's own threshold of 2800 ms, so
        // playback starts from a nearly full buffer.
        if (!enabled && level > 2800) {
            ASSERT_TRUE(thread.enableOutput().ok);
            enabled = true;
        }
        if (Clock::now() >= nextSample) {
            lateLevels.push_back(level);
            // Steps from the planned time and not from now, so a delayed loop catches up on its
            // samples and does not drift.
            nextSample += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(thread.isFinished());
    EXPECT_TRUE(enabled);
    EXPECT_EQ(log.count("buffer level critical"), 0);
    EXPECT_EQ(sink->getNumXruns(), 0);

    double highestStretch = 0;
    for (const std::string& text : log.texts()) {
        const std::string prefix = "average compensation --> x";
        // rfind from position 0 matches only at the start of the text. The prefix ends with the
        // "x", so a line ending in "x1.0043" leaves "1.0043" for atof.
        if (text.rfind(prefix, 0) == 0) {
            highestStretch = std::max(highestStretch, std::atof(text.c_str() + prefix.size()));
        }
    }
    // Making up for a 0.995 sender takes a factor of about 1.005 (1 / 0.995); the peak must pass
    // 1.0020 to show that stretching took place.
    EXPECT_GT(highestStretch, 1.0020);
    // Leaves room for five missed samples: at least 25 of 30, or 55 of 60.
    ASSERT_GE(lateLevels.size(), static_cast<std::size_t>(judged.count() - 5));
    for (std::size_t i = 0; i < lateLevels.size(); ++i) {
        // Compares percentages in integers: with a size of 3000 ms the level must be at least 2250
        // ms.
        EXPECT_GE(lateLevels[i] * 100, sizeMs * 75) << "second " << judgedFrom.count() + static_cast<long long>(i);
        EXPECT_LE(lateLevels[i], sizeMs) << "second " << judgedFrom.count() + static_cast<long long>(i);
    }
    // The read timeout is 10 s, so the abort comes first to release a pump that is waiting for a
    // packet.
    input->abortOngoingIO();
    thread.stop();
}

TEST(PlaybackDriftTest, SlowSenderIsAbsorbedByStretching) {
    slowSenderIsAbsorbedByStretching(std::chrono::seconds(100), std::chrono::seconds(30));
}

TEST(PlaybackDriftTest, SlowSenderIsAbsorbedByStretchingForThreeMinutes) {
    slowSenderIsAbsorbedByStretching(std::chrono::seconds(180), std::chrono::seconds(60));
}

} // namespace
} // namespace vela
