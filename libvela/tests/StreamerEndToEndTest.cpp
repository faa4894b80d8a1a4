// ctest-labels: threads
// ctest-timeout: 180
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "DatagramRecorder.h"
#include "Eventually.h"
#include "IcecastServer.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "ReturnCodePrinter.h"
#include "RtpToneSender.h"
#include "Sanitizers.h"
#include "TestDirectory.h"
#include "audio/GenericStreamer.h"
#include "audio/OutputInfo.h"
#include "audio/StreamOutput.h"
#include "audio/StreamerEndpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vela;
using namespace std::chrono_literals;
using test::eventually;
using test::LogCapture;
using Clock = std::chrono::steady_clock;
using State = GenericStreamer::State;

const std::map<std::string, std::string> kNoOptions;

// Sanitized builds capture in late bursts, which the delay line releases by
// their stream times: there wall-clock arrival gaps say nothing of the delay.
constexpr bool kArrivalTimesHold = !test::kSanitized;

std::vector<State> statesOf(std::mutex& mutex, const std::vector<State>& states) {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
}

TEST(StreamerEndToEndTest, OneCaptureToIcecastAndThreeRtpOutputs) {
    initializeAudioLib();
    test::AlsaTestRig rig;
    rig.startPulse();
    test::TestDirectory dir;
    test::IcecastServer icecast(dir);
    LogCapture log;

    std::mutex stateMutex;
    std::vector<State> states;
    std::vector<std::thread::id> reporters;
    auto streamer = std::make_unique<GenericStreamer>("pa_sine", 48000, 4096, 1024, false);
    streamer->setStateCallback([&](State state) {
        std::lock_guard<std::mutex> lock(stateMutex);
        states.push_back(state);
        reporters.push_back(std::this_thread::get_id());
    });

    std::map<std::string, int> starts;
    auto countStarts = [&](const std::string& name) {
        return [&, name](bool streaming, const std::string& text) {
            std::lock_guard<std::mutex> lock(stateMutex);
            starts[name] += streaming && text == "Start encoding" ? 1 : 0;
        };
    };

    // A: MP3 stereo to icecast.
    auto mp3 = std::make_shared<StreamerEndpoint>(CodecId::MP3, 48000, ChannelLayout::STEREO, false);
    mp3->setStatusCallback(countStarts("mp3"));
    ASSERT_EQ(streamer->addEndpoint(mp3, ChannelId::ALL), ReturnCode::OK);
    auto iceOutput = std::make_shared<StreamOutput>(
        "icecast://source:srcpass@127.0.0.1:" + std::to_string(icecast.port()) + "/live.mp3", "mp3");
    ASSERT_EQ(mp3->addOutput(iceOutput, 0), ReturnCode::OK);
    ASSERT_EQ(iceOutput->openStream({{"content_type", "audio/mpeg"}}, kNoOptions), ReturnCode::OK);
    streamer->start();
    // The capture device's first open waits for the sound server, slow on a busy machine.
    ASSERT_TRUE(eventually([&] { return mp3->isStreaming(); }, 20s)) << log.dump();

    // B, once the capture runs at its pace: µ-law 8 kHz of the left channel
    // to an SDP receiver and to two ports of the test, one 300 ms behind.
    std::this_thread::sleep_for(1500ms);
    auto mulaw = std::make_shared<StreamerEndpoint>(CodecId::MULAW, 8000, ChannelLayout::MONO, false);
    mulaw->setStatusCallback(countStarts("mulaw"));
    ASSERT_EQ(streamer->addEndpoint(mulaw, ChannelId::FRONT_LEFT), ReturnCode::OK);
    const std::uint16_t sdpPort = test::freeRtpPort();
    const std::uint16_t delayedPort = test::freeRtpPort();
    const std::uint16_t directPort = test::freeRtpPort();
    auto rtpOutput = [](std::uint16_t port) {
        return std::make_shared<StreamOutput>("rtp://127.0.0.1:" + std::to_string(port), "");
    };
    auto sdpOutput = rtpOutput(sdpPort);
    auto delayedOutput = rtpOutput(delayedPort);
    auto directOutput = rtpOutput(directPort);
    ASSERT_EQ(mulaw->addOutput(sdpOutput, 0), ReturnCode::OK);
    ASSERT_EQ(mulaw->addOutput(delayedOutput, 300), ReturnCode::OK);
    ASSERT_EQ(mulaw->addOutput(directOutput, 0), ReturnCode::OK);
    test::writeTextFile(dir.file("rx.sdp"), sdpOutput->getOutputInfo()->getSdp());
    // A receiver that gets nothing would wait for ever: a minute ends it (the
    // listener too).
    auto sdpReceiver = std::async(std::launch::async, [&] {
        return test::runProgram({"/usr/bin/timeout", "60", "/usr/bin/ffmpeg", "-nostdin", "-v", "error",
                                 "-protocol_whitelist", "file,rtp,udp", "-i", dir.file("rx.sdp"), "-t", "4", "-ac", "1",
                                 "-f", "s16le", "-y", dir.file("rx.raw")},
                                dir.file("rx.log"));
    });
    ASSERT_TRUE(test::waitForUdpReceiver(sdpPort, 30s));
    test::DatagramRecorder rtp({directPort, delayedPort});
    for (const auto& output : {sdpOutput, delayedOutput, directOutput}) {
        ASSERT_EQ(output->openStream(kNoOptions, kNoOptions), ReturnCode::OK);
    }
    streamer->start();
    auto listener = std::async(std::launch::async, [&] {
        return test::runProgram({"/usr/bin/timeout", "60", "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i",
                                 icecast.url("/live.mp3"), "-t", "4", "-ac", "1", "-f", "s16le", "-y",
                                 dir.file("listener.raw")},
                                dir.file("listener.log"));
    });
    ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sdpReceiver.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0) << test::readTextFile(dir.file("listener.log"));
    EXPECT_EQ(sdpReceiver.get(), 0) << test::readTextFile(dir.file("rx.log"));
    EXPECT_NEAR(test::peakFrequency(dir.file("listener.raw"), 48000, 1), 440, 15);
    EXPECT_NEAR(test::peakFrequency(dir.file("rx.raw"), 8000, 1), 440, 15);
    EXPECT_GE(test::readRawS16(dir.file("listener.raw")).size(), 4U * 48000 * 99 / 100);
    EXPECT_GE(test::readRawS16(dir.file("rx.raw")).size(), 4U * 8000 * 99 / 100);
    // Each datagram of the delayed output against its twin: a capture that
    // comes late and in a burst moves single arrivals, not their median.
    const std::vector<double> lags = test::pairedDelaysMs(rtp.received(0), rtp.received(1));
    ASSERT_GT(lags.size(), 50u);
    if (kArrivalTimesHold) {
        EXPECT_NEAR(test::median(lags), 300, 80);
    } else {
        EXPECT_GT(test::median(lags), 0);
    }
    EXPECT_TRUE(mp3->isStreaming());
    EXPECT_TRUE(mulaw->isStreaming());
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        EXPECT_EQ(starts, (std::map<std::string, int>{{"mp3", 1}, {"mulaw", 1}}));
    }
    EXPECT_EQ(log.count("Initialize Capture device pa_sine"), 1);
    const auto stopped = Clock::now();
    streamer->stop(false);
    ASSERT_TRUE(eventually([&] { return streamer->getState() == State::STOPPED; }, 1s));
    EXPECT_LT(Clock::now() - stopped, 1s);
    streamer->start();
    ASSERT_TRUE(eventually([&] { return streamer->getState() == State::STREAMING; }, 2s));
    EXPECT_EQ(log.count("Initialize Capture device pa_sine"), 1) << log.dump();
    const auto destroyed = Clock::now();
    streamer.reset();
    EXPECT_LT(Clock::now() - destroyed, 2s);
    const std::vector<State> expected{State::OPENING, State::STREAMING, State::DRAINING, State::STOPPED,
                                      State::OPENING, State::STREAMING, State::DRAINING};
    EXPECT_EQ(statesOf(stateMutex, states), expected);
    for (const auto& reporter : reporters) {
        EXPECT_NE(reporter, std::this_thread::get_id());
    }
    // Blocking outputs have no interrupt: close them before their peers go.
    for (const auto& output : {iceOutput, sdpOutput, delayedOutput, directOutput}) {
        output->closeStream();
    }
}

} // namespace
