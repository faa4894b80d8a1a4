// ctest-labels: threads
// ctest-timeout: 300
#include "LogCapture.h"
#include "MediaTools.h"
#include "PacketCaptureSink.h"
#include "PcmCaptureSink.h"
#include "ResidentMemory.h"
#include "ReturnCodePrinter.h"
#include "RtpToneSender.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioPacket.h"
#include "audio/SdpGenerator.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace vela;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogCapture;
using test::PacketCaptureSink;
using test::PcmCaptureSink;

/// The first read waits for a sender the test launches just before: how long
/// an ffmpeg takes to start on a busy machine is no part of the tests.
constexpr int kSenderLaunchMs = 30000;

// Measured on the steady clock, so that a change of the system time cannot bend the bounds the
// tests put on it.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string rtpUrl(std::uint16_t port) {
    return test::RtpToneSender::url(port);
}

TEST(StreamInputLiveTest, RtpToneDecodesAndTimesOutWhenTheSenderStops) {
    const std::uint16_t port = test::freeRtpPort();
    StreamInput input;
    input.setTimeout(kSenderLaunchMs);
    // Opens with no sender running: the SDP text alone describes the stream, so codec, rate and
    // layout are known before the first packet.
    ASSERT_TRUE(input.openSdp(SdpGenerator::forUrl(rtpUrl(port))).ok);
    const auto info = input.getSourceInfo();
    ASSERT_EQ(info->streams.size(), 1u);
    EXPECT_EQ(info->streams[0]->getCodecId(), CodecId::MULAW);
    EXPECT_EQ(info->streams[0]->getSampleRate(), 8000);
    EXPECT_EQ(info->streams[0]->getChannelLayout(), ChannelLayout::MONO);

    auto decoder = std::make_shared<AudioDecoder>(info->streams[0]);
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    // Started only once the receiver is open, so that the first packets find someone listening.
    test::RtpToneSender sender(port);
    // At 8000 Hz mono, 12000 samples are 1.5 seconds of tone. One read need not yield a fixed
    // number of samples, so the loop counts what has been decoded.
    while (capture->samples().size() < 12000) {
        ASSERT_TRUE(input.readPacket(decoder).ok);
    }
    const auto frames = capture->frames();
    EXPECT_EQ(frames.front().rate, 8000);
    EXPECT_EQ(frames.front().channels, 1);
    EXPECT_NEAR(test::peakFrequency(capture->samples(), 1, 8000), 1000, 25);

    sender.stop();
    LogCapture logs;
    // The long limit was only for the sender's launch; from here the timeout itself is tested.
    input.setTimeout(1000);
    ReturnCode rc = ReturnCode::OK;
    double lastCallSeconds = 0;
    // Packets received before the stop may still be read successfully, so the loop runs until a
    // read fails and keeps the duration of that last call alone.
    while (rc.ok) {
        const auto start = Clock::now();
        rc = input.readPacket(decoder);
        lastCallSeconds = secondsSince(start);
    }
    EXPECT_EQ(rc, ReturnCode::E_TIMEOUT);
    // The failing read must wait out its full 1000 ms; the two seconds above that are slack for a
    // busy machine.
    EXPECT_GE(lastCallSeconds, 1.0);
    EXPECT_LE(lastCallSeconds, 3.0);
    EXPECT_EQ(logs.count("timeout reading from stream.", Poco::Message::PRIO_ERROR), 1);

    // The empty text reopens the last one.
    input.close();
    ASSERT_TRUE(input.openSdp("").ok);
    // The first sender was stopped for good, so the reopened input needs a new one on the same
    // port.
    test::RtpToneSender again(port);
    auto packets = std::make_shared<PacketCaptureSink>();
    input.setTimeout(kSenderLaunchMs);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(input.readPacket(packets).ok);
    }
    // The packet time base follows the RTP clock, which for this stream is the 8000 Hz sample
    // rate.
    EXPECT_EQ(packets->packets().front().timeBase.den, 8000);
}

// The receiver binds the address the text announces: an IPv6 one must be
// announced as such.
TEST(StreamInputLiveTest, RtpToneOverIpv6DecodesFromTheGeneratedText) {
    const std::uint16_t port = test::freeRtpPort();
    const std::string sdp = SdpGenerator::forUrl(test::RtpToneSender::url(port, "::1"));
    EXPECT_NE(sdp.find("c=IN IP6 ::1\r\n"), std::string::npos) << sdp;
    StreamInput input;
    input.setTimeout(kSenderLaunchMs);
    ASSERT_TRUE(input.openSdp(sdp).ok);
    auto decoder = std::make_shared<AudioDecoder>(input.getSourceInfo()->streams.at(0));
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    test::RtpToneSender sender(port, 1.0, 1000, "::1");
    // Half a second of tone, 4000 samples at 8000 Hz, is enough to find the peak.
    while (capture->samples().size() < 4000) {
        ASSERT_TRUE(input.readPacket(decoder).ok);
    }
    EXPECT_NEAR(test::peakFrequency(capture->samples(), 1, 8000), 1000, 25);
}

// Port 65535 leaves no port for RTCP: the open fails, and a source that
// retries it for hours must not lose memory on each attempt.
TEST(StreamInputLiveTest, SdpOnTheLastPortFailsWithoutLosingMemory) {
    const std::string sdp = SdpGenerator::forUrl("rtp://127.0.0.1:65535?format=mulaw&rate=8000&channels=1");
    LogCapture logs;
    StreamInput input;
    input.setTimeout(2000);
    // An ASSERT inside the lambda leaves only the lambda, not the test; the later checks then
    // still run, and the count of messages shows the shortfall.
    const auto attempts = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(input.openSdp(sdp), ReturnCode::E_IO);
            ASSERT_FALSE(input.isOpen());
        }
    };
    // The first 50 attempts let one-time allocations and caches settle, so that the measurement
    // starts from a steady level.
    attempts(50);
    const long before = test::currentResidentKiB();
    attempts(300);
    if (test::kResidentBoundsHold) {
        // 4 MiB over 300 attempts allows about 13.7 KiB each, so a larger loss on every attempt
        // breaks the bound.
        EXPECT_LT(test::currentResidentKiB() - before, 4 * 1024);
    }
    // 50 + 300 attempts, with exactly one error message each.
    EXPECT_EQ(logs.count("open failed. error='no port left for RTCP after the media port'", Poco::Message::PRIO_ERROR),
              350);
}

TEST(StreamInputLiveTest, BadSdpTextsFailWithoutACrash) {
    {
        LogCapture logs;
        StreamInput input;
        // A new input has no earlier text to reopen, so here the empty text is an error.
        EXPECT_EQ(input.openSdp(""), ReturnCode::E_IO);
        EXPECT_EQ(logs.count("open failed. error='", Poco::Message::PRIO_ERROR), 1);
    }
    std::string huge(1 << 20, 'x');
    // Breaks the 1 MiB text into lines of 80 characters: the newlines fall on index 80, 161 and so
    // on.
    for (std::size_t i = 80; i < huge.size(); i += 81) {
        huge[i] = '\n';
    }
    // The last text has zero bytes in the middle, so its length is given: 5 + 3 + 22 = 30. Without
    // it the string would end at the first zero.
    const std::string cases[] = {
        "garbage",
        "v=0\r\nm=audio nonsense\r\n",
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\nm=video 5000 RTP/AVP 96\r\n",
        huge,
        std::string("v=0\r\n\0\0\0m=audio 0 RTP/AVP 97\r\n", 30),
    };
    for (const auto& text : cases) {
        // Cut to 40 characters so that a failure does not print the whole 1 MiB text.
        SCOPED_TRACE(text.substr(0, 40));
        StreamInput input;
        input.setTimeout(2000);
        const ReturnCode rc = input.openSdp(text);
        // Both outcomes are accepted: an open that succeeds may list streams, but none with a
        // known codec, and one that fails must give E_IO.
        if (rc.ok) {
            const auto info = input.getSourceInfo();
            for (const auto& stream : info->streams) {
                EXPECT_EQ(stream->getCodecId(), CodecId::UNKNOWN);
            }
        } else {
            EXPECT_EQ(rc, ReturnCode::E_IO);
        }
    }
}

TEST(StreamInputLiveTest, OpenAgainstASilentServerTimesOutQuietly) {
    // Port 0 lets the system pick a free one. The system completes the connection for the
    // listening socket, but nobody accepts it or answers, so the client is left waiting for a
    // reply.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.address().port()) + "/s.mp3";
    LogCapture logs;
    StreamInput input;
    input.setTimeout(1000);
    const auto start = Clock::now();
    EXPECT_EQ(input.open(url, "", {}, CodecId::UNKNOWN), ReturnCode::E_TIMEOUT);
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 3.0);
    // A timeout while opening is told by the return code alone; the input logs nothing of its own.
    EXPECT_TRUE(logs.texts(input.getObjectName()).empty()) << logs.dump();
    EXPECT_FALSE(input.isOpen());

    // An abort from another thread ends the open at once, as an I/O error.
    input.setTimeout(10000);
    auto aborter = std::async(std::launch::async, [&input] {
        std::this_thread::sleep_for(300ms);
        input.abortOngoingIO();
    });
    const auto abortStart = Clock::now();
    EXPECT_EQ(input.open(url, "", {}, CodecId::UNKNOWN), ReturnCode::E_IO);
    // The abort comes after 0.3 s, which leaves 1 s for the open to return, far below the 10 s
    // timeout that would otherwise end it.
    EXPECT_LT(secondsSince(abortStart), 1.3);
    aborter.get();
    // The capture covers both opens, so a count of 1 means that only the aborted one was logged.
    EXPECT_EQ(logs.count("open failed. error='", Poco::Message::PRIO_ERROR), 1) << logs.dump();
}

TEST(StreamInputLiveTest, AbortEndsABlockedReadAndIsNotLostWhileIdle) {
    const std::uint16_t port = test::freeRtpPort();
    LogCapture logs;
    StreamInput input;
    input.setTimeout(10000);
    ASSERT_TRUE(input.openSdp(SdpGenerator::forUrl(rtpUrl(port))).ok);
    auto sink = std::make_shared<PacketCaptureSink>();

    auto aborter = std::async(std::launch::async, [&input] {
        std::this_thread::sleep_for(300ms);
        input.abortOngoingIO();
    });
    auto start = Clock::now();
    // No sender is ever started in this test, so the read blocks until the abort or the timeout
    // ends it.
    EXPECT_EQ(input.readPacket(sink), ReturnCode::E_IO);
    EXPECT_LT(secondsSince(start), 1.3);
    aborter.get();
    EXPECT_EQ(logs.count("failed to read from stream averror='", Poco::Message::PRIO_ERROR), 1);

    // Requested while nothing runs: the next read fails at its first poll.
    input.abortOngoingIO();
    start = Clock::now();
    EXPECT_EQ(input.readPacket(sink), ReturnCode::E_IO);
    EXPECT_LT(secondsSince(start), 0.5);
    // The abort must cut the wait short without touching the timeout that was set.
    EXPECT_EQ(input.getTimeout(), 10000u);

    // Withdrawn before any call: the next read runs to its own deadline.
    input.setTimeout(500);
    input.abortOngoingIO();
    input.withdrawAbort();
    start = Clock::now();
    EXPECT_EQ(input.readPacket(sink), ReturnCode::E_TIMEOUT);
    // An abort still pending would give E_IO almost at once. The bound sits a little under the 0.5
    // s deadline to allow for coarse timing.
    EXPECT_GE(secondsSince(start), 0.4);
}

} // namespace
