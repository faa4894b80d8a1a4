// ctest-labels: threads
#include "Eventually.h"
#include "FrameFormat.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "ReturnCodePrinter.h"
#include "Sanitizers.h"
#include "TestDirectory.h"
#include "audio/AudioPacket.h"
#include "audio/OutputInfo.h"
#include "audio/StreamOutput.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace vela;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const FrameFormat kStereo44k(ChannelLayout::STEREO, SampleFormat::S16I, 44100);

// An MP3 source for the faulty HTTP peer, as the streamer feeds icecast.
struct IcecastOutput {
    explicit IcecastOutput(const std::string& mode) : peer(test::startFaultyHttpServer(dir, mode)) {
        output.getOutputInfo()->createEncoder(CodecId::MP3, kStereo44k, {});
    }

    test::TestDirectory dir;
    std::unique_ptr<test::PeerProcess> peer;
    StreamOutput output{"icecast://source:srcpass@127.0.0.1:" + std::to_string(peer->port()) + "/live.mp3", "mp3"};
};

// Waits for a call running on another thread; a call that hangs is ended by
// `unblock` (stopping the peer), so that the test fails instead of hanging.
template <typename T, typename Unblock>
bool endsWithin(std::future<T>& call, std::chrono::duration<double> bound, Unblock unblock) {
    if (call.wait_for(bound) == std::future_status::ready) {
        return true;
    }
    unblock();
    call.wait();
    return false;
}

// A server that takes the connection and never answers. The open ends at the
// output's timeout. A close returns at once and the output is closed; the
// icecast protocol gives FFmpeg's interrupt no way into its HTTP connection,
// so the open itself ends at its deadline.
TEST(StreamOutputThreadsTest, OpenOnASilentServerEndsAtTheTimeoutAndACloseReturnsAtOnce) {
    test::LogCapture log;
    IcecastOutput silent("silent");
    const auto stopPeer = [&] { silent.peer->stop(); };
    EXPECT_EQ(silent.output.getTimeout(), 10000u);
    EXPECT_EQ(silent.output.setTimeout(0), ReturnCode::E_BADVAL);
    ASSERT_EQ(silent.output.setTimeout(1500), ReturnCode::OK);
    auto start = Clock::now();
    auto open = std::async(std::launch::async, [&] { return silent.output.openStream({}, {}); });
    ASSERT_TRUE(endsWithin(open, 15s, stopPeer)) << "open still blocked after 15 s";
    EXPECT_EQ(open.get(), ReturnCode::E_EOF);
    EXPECT_GE(secondsSince(start), 1.4);
    EXPECT_FALSE(silent.output.isOpen());
    EXPECT_TRUE(log.contains("Could not open output stream: ")) << log.dump();

    ASSERT_EQ(silent.output.setTimeout(3000), ReturnCode::OK);
    start = Clock::now();
    open = std::async(std::launch::async, [&] { return silent.output.openStream({}, {}); });
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(open.wait_for(0s), std::future_status::timeout);
    const auto closeStart = Clock::now();
    silent.output.closeStream();
    EXPECT_LT(secondsSince(closeStart), 1.0 * test::kSanitizerSlowdown);
    EXPECT_FALSE(silent.output.isOpen());
    EXPECT_EQ(silent.output.getLastErrorMsg(), "Stream closed");
    ASSERT_TRUE(endsWithin(open, 3s + 3s * test::kSanitizerSlowdown, stopPeer)) << "open outlived its deadline";
    EXPECT_EQ(open.get(), ReturnCode::E_EOF);
    EXPECT_FALSE(silent.output.isOpen());
}

// A peer that takes the stream and then reads nothing: once the connection's
// buffers are full a write blocks. It fails at the timeout; a close returns
// at once and ends it at once where FFmpeg's interrupt reaches the
// connection (plain TCP), else at its deadline (icecast). The output ends
// closed either way.
TEST(StreamOutputThreadsTest, WriteToAPeerThatStoppedReadingEndsAtTheTimeoutOrTheClose) {
    struct Case {
        const char* name;
        bool icecast;
        unsigned int timeoutMs;
        bool close;
        double writeEndsWithinSeconds; // of the close, or of the write's start
        ReturnCode result;             // a write a close cut short found the output closed
    };
    const Case cases[] = {
        {"icecast, timeout", true, 1500, false, 1.5 + 2.0, ReturnCode::E_IO},
        {"icecast, close", true, 3000, true, 3.0 + 2.0, ReturnCode::E_BADSTATE},
        {"tcp, close", false, 60000, true, 1.0, ReturnCode::E_BADSTATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDirectory dir;
        // The listener's backlog takes the connection; nobody accepts or reads it.
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        std::unique_ptr<test::PeerProcess> peer = c.icecast ? test::startFaultyHttpServer(dir, "trickle") : nullptr;
        const std::string url = c.icecast
                                    ? "icecast://source:srcpass@127.0.0.1:" + std::to_string(peer->port()) + "/live.mp3"
                                    : "tcp://127.0.0.1:" + std::to_string(listener.address().port());
        StreamOutput output(url, "mp3");
        output.getOutputInfo()->createEncoder(CodecId::MP3, kStereo44k, {});
        ASSERT_EQ(output.setTimeout(c.timeoutMs), ReturnCode::OK);
        ASSERT_EQ(output.openStream({}, {}), ReturnCode::OK);
        std::atomic<int> written{0};
        std::atomic<Clock::rep> lastWriteStart{0};
        auto writes = std::async(std::launch::async, [&] {
            for (std::int64_t i = 0;; ++i) {
                AudioPacket packet;
                packet.timeBase = AVRational{1, 44100};
                EXPECT_EQ(av_new_packet(&packet.packet, 65536), 0);
                packet.packet.pts = packet.packet.dts = i * 1152;
                packet.packet.duration = 1152;
                lastWriteStart = Clock::now().time_since_epoch().count();
                const ReturnCode result = output.writePacket(packet);
                if (result != ReturnCode::OK) {
                    return result;
                }
                ++written;
            }
        });
        const auto unblock = [&] {
            if (peer) {
                peer->stop();
            }
            listener.close();
        };
        // Blocked: no write has ended for a while.
        const auto blocked = [&] {
            const int before = written;
            std::this_thread::sleep_for(300ms);
            return written == before && writes.wait_for(0s) == std::future_status::timeout;
        };
        ASSERT_TRUE(test::eventually(blocked, 30s)) << written << " writes";
        auto start = Clock::time_point(Clock::duration(lastWriteStart));
        if (c.close) {
            start = Clock::now();
            output.closeStream();
            EXPECT_LT(secondsSince(start), 1.0 * test::kSanitizerSlowdown);
            EXPECT_FALSE(output.isOpen());
        }
        ASSERT_TRUE(endsWithin(
            writes, std::chrono::duration<double>(c.writeEndsWithinSeconds) * test::kSanitizerSlowdown, unblock))
            << "write still blocked";
        EXPECT_EQ(writes.get(), c.result);
        if (!c.close) {
            EXPECT_GE(secondsSince(start), c.timeoutMs / 1000.0 - 0.1);
        }
        EXPECT_FALSE(output.isOpen());
        EXPECT_EQ(output.getLastErrorMsg(), "Stream closed");
    }
}

// An owner closing and reopening the output while the feeding thread writes
// and finally drains it: the drain must not reach the I/O a close frees.
TEST(StreamOutputThreadsTest, DrainAndWritesRaceCloseAndReopen) {
    for (int round = 0; round < 20; ++round) {
        test::TestDirectory dir;
        StreamOutput output(dir.file("out.ts"), "mpegts");
        output.getOutputInfo()->createEncoder(CodecId::MP2, FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 44100),
                                              {});
        ASSERT_EQ(output.openStream({}, {}), ReturnCode::OK);
        std::atomic<bool> done{false};
        std::thread owner([&] {
            while (!done) {
                output.closeStream();
                static_cast<void>(output.openStream({}, {}));
            }
        });
        for (int i = 0; i < 50; ++i) {
            AudioPacket packet;
            packet.timeBase = AVRational{1, 90000};
            ASSERT_EQ(av_new_packet(&packet.packet, 32), 0);
            packet.packet.pts = packet.packet.dts = i * 1000;
            packet.packet.duration = 1000;
            const ReturnCode result = output.writePacket(packet);
            EXPECT_TRUE(result == ReturnCode::OK || result == ReturnCode::E_BADSTATE) << result.text;
        }
        output.drain(true);
        done = true;
        owner.join();
    }
}

} // namespace
