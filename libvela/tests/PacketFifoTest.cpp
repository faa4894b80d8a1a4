// ctest-labels: threads
// ctest-batch
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "PacketCaptureSink.h"
#include "audio/AudioPacket.h"
#include "audio/PacketFifo.h"
#include "audio/PacketFifoImpl.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace vela;
using namespace std::chrono_literals;
using test::LogCapture;
using test::PacketCaptureSink;

// Carries numerator and denominator over unchanged, because the FIFO refuses packets whose time
// base does not match its own.
Rational rationalOf(const AVRational& r) {
    return Rational(r.num, r.den);
}

// The duration is in ticks of timeBase and the size in bytes, the two quantities by which a FIFO
// can fill up. Copies of the returned packet share its data buffer.
AudioPacket makePacket(AVRational timeBase, std::int64_t duration, int size, std::int64_t pts = 0) {
    AudioPacket packet;
    packet.timeBase = timeBase;
    av_new_packet(&packet.packet, size);
    packet.packet.duration = duration;
    packet.packet.pts = pts;
    packet.packet.dts = pts;
    return packet;
}

// Writes packets on a thread until one write blocks; counts the writes that returned.
class Writer {
public:
    // Takes the packets by value and moves on through its own copy, which the mutable lambda needs
    // because writePacket takes a non-const packet. The FIFO is only referenced and has to outlive
    // the writer.
    Writer(PacketFifo& fifo, std::vector<AudioPacket> packets)
        : fifo(fifo),
          thread([this, &fifo, packets]() mutable {
              for (auto& packet : packets) {
                  const ReturnCode rc = fifo.writePacket(packet);
                  lastCode = rc.code;
                  if (!rc.ok) {
                      break;
                  }
                  ++returned;
              }
              // Also set after a refused write, so it means that the thread has finished and not
              // that every packet was accepted.
              done = true;
          }) {}
    // Destroying a joinable std::thread would terminate the program, hence the join. It waits
    // without limit, so a test has to release a blocked writer, by a flush or by letting the sink
    // go on, before the writer leaves its scope.
    ~Writer() { join(); }
    void join() {
        if (thread.joinable()) {
            thread.join();
        }
    }

    // True once the FIFO is full and no write returned for 300 ms while the
    // writer is still inside one.
    bool waitUntilBlocked() {
        // Gives up after 200 rounds of 300 ms, about a minute. An unchanged count alone could also
        // mean a finished writer, which done rules out, or a slow one, which isFull makes
        // unlikely.
        for (int i = 0; i < 200; ++i) {
            const int before = returned;
            std::this_thread::sleep_for(300ms);
            if (!done && returned == before && fifo.isFull()) {
                return true;
            }
        }
        return false;
    }

    std::atomic<int> returned{0};
    std::atomic<int> lastCode{-1};
    std::atomic<bool> done{false};

private:
    PacketFifo& fifo;
    // Has to stay the last member. Members are initialised in the order of declaration and the
    // thread starts running during construction, so the counters and the flag must already exist
    // when it touches them.
    std::thread thread;
};

// Packets of a real MP3, made on first use (each test runs in its own process).
class PacketFifoTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete packets;
        delete dir;
    }
    // Later calls return the same vector, so tests can compare data pointers as well as timestamps
    // against it.
    static const std::vector<AudioPacket>& mp3() {
        if (packets == nullptr) {
            dir = new test::TestDirectory;
            test::makeSine(dir->file("s.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 3);
            packets = new std::vector<AudioPacket>(test::readPackets(dir->file("s.mp3")));
        }
        return *packets;
    }
    static test::TestDirectory* dir;
    static std::vector<AudioPacket>* packets;
};
test::TestDirectory* PacketFifoTest::dir = nullptr;
std::vector<AudioPacket>* PacketFifoTest::packets = nullptr;

TEST_F(PacketFifoTest, FullWriterBlocksUntilFlushReleasesIt) {
    ASSERT_GT(mp3().size(), 60u);
    LogCapture logs;
    PacketFifo fifo(rationalOf(mp3().front().timeBase), 1000);
    auto sink = std::make_shared<PacketCaptureSink>();
    // With the sink held, the dispatcher gets stuck on the first packet, nothing else leaves the
    // queue and the writer can fill it.
    sink->hold(true);
    fifo.setPacketSink(sink);
    {
        Writer writer(fifo, mp3());
        ASSERT_TRUE(writer.waitUntilBlocked());
        EXPECT_TRUE(fifo.isFull());
        EXPECT_GE(fifo.getDelay(1000), 1000);
        // The packet that crosses the capacity is still taken whole, so the delay may exceed 1000
        // ms by less than one packet. An MP3 frame of 1152 samples at 44100 Hz, for example, lasts
        // about 26.1 ms.
        EXPECT_LT(fifo.getDelay(1000), 1027);
        EXPECT_EQ(fifo.getSize(1000), 1000);

        // The test never lifts the sink's hold, so the flush alone has to get the writer out. The
        // end of this scope then joins the writer, which puts its notice in the log before the
        // count below.
        std::thread flusher([&fifo] { fifo.flush(); });
        flusher.join();
    }
    EXPECT_EQ(logs.count("state not RUNNING anymore. abort packet write.", Poco::Message::PRIO_NOTICE), 1)
        << logs.dump();
    EXPECT_EQ(fifo.getDelay(1000), 0);
    EXPECT_TRUE(fifo.isEmpty());
    EXPECT_FALSE(fifo.isFull());
    EXPECT_EQ(sink->flushes(), 1);
    EXPECT_EQ(logs.count("flushed", Poco::Message::PRIO_INFORMATION), 1);
    // Refused by the guard from now on.
    AudioPacket late = mp3().front();
    EXPECT_EQ(fifo.writePacket(late), ReturnCode::E_EOF);
}

TEST_F(PacketFifoTest, FlushReturnsTheBlockedWriterWithBadState) {
    PacketFifo fifo(rationalOf(mp3().front().timeBase), 200);
    auto sink = std::make_shared<PacketCaptureSink>();
    sink->hold(true);
    fifo.setPacketSink(sink);
    auto writer = std::make_unique<Writer>(fifo, mp3());
    ASSERT_TRUE(writer->waitUntilBlocked());
    std::thread flusher([&fifo] { fifo.flush(); });
    flusher.join();
    writer->join();
    // A writer caught inside writePacket by the flush gets E_BADSTATE, whereas a write that begins
    // after the flush gets E_EOF.
    EXPECT_EQ(writer->lastCode, ReturnCode::E_BADSTATE.code);
    EXPECT_GT(writer->returned, 0);
    EXPECT_EQ(fifo.getDelay(1000), 0);
}

TEST_F(PacketFifoTest, DrainDeliversEverythingInOrder) {
    LogCapture logs;
    // A capacity of 60 seconds is far above the 3 seconds of audio, so no write in this test
    // blocks.
    PacketFifo fifo(rationalOf(mp3().front().timeBase), 60000);
    auto sink = std::make_shared<PacketCaptureSink>();
    fifo.setPacketSink(sink);
    for (auto packet : mp3()) {
        ASSERT_TRUE(fifo.writePacket(packet).ok);
    }
    fifo.drain(true);
    const auto delivered = sink->packets();
    ASSERT_EQ(delivered.size(), mp3().size());
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].packet.pts, mp3()[i].packet.pts);
        EXPECT_EQ(delivered[i].packet.data, mp3()[i].packet.data) << "packets are shared, not copied";
    }
    EXPECT_EQ(sink->drains(), 1);
    EXPECT_TRUE(fifo.isEmpty());
    // Either message will do, since the test does not control how much the dispatcher has already
    // delivered when the drain starts.
    EXPECT_TRUE(logs.contains("drain complete.") || logs.contains("internal draining complete")) << logs.dump();
    AudioPacket late = mp3().front();
    EXPECT_EQ(fifo.writePacket(late), ReturnCode::E_EOF);
}

TEST_F(PacketFifoTest, DrainWaitsForQueuedPackets) {
    LogCapture logs;
    const AVRational tb = mp3().front().timeBase;
    auto owner = std::make_unique<PacketFifo>(rationalOf(tb), 60000);
    auto sink = std::make_shared<PacketCaptureSink>();
    sink->hold(true);
    owner->setPacketSink(sink);
    for (int i = 0; i < 10; ++i) {
        AudioPacket packet = mp3()[i];
        ASSERT_TRUE(owner->writePacket(packet).ok);
    }
    // Once the dispatcher sits in the held sink with the first packet, nine of the ten are still
    // queued and the drain has something to wait for.
    ASSERT_TRUE(sink->waitForHeldWriter(5s));
    auto drained = std::async(std::launch::async, [&] { owner->drain(false); });
    EXPECT_EQ(drained.wait_for(200ms), std::future_status::timeout) << "drain waits for the queue";
    sink->hold(false);
    // Returns only when the drain has ended, so the count of ten below needs no further waiting.
    drained.get();
    EXPECT_EQ(sink->count(), 10u);
    EXPECT_EQ(logs.count("drain complete.", Poco::Message::PRIO_INFORMATION), 1) << logs.dump();
    EXPECT_EQ(sink->drains(), 0) << "no propagation asked";
}

TEST_F(PacketFifoTest, IdleEmptyFifoDrainsAtOnce) {
    PacketFifo fifo(Rational(1, 44100), 1000);
    // Gives the dispatcher time to settle on the empty queue, so that the drain meets an idle
    // thread.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    fifo.drain(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    AudioPacket packet = makePacket({1, 44100}, 10, 4);
    EXPECT_EQ(fifo.writePacket(packet), ReturnCode::E_EOF);
}

TEST_F(PacketFifoTest, SecondDrainOfTheImplementationIsRefused) {
    struct Owner : ObjectBase {
        Owner() : ObjectBase("pktfifo") {}
    } owner;
    LogCapture logs;
    PacketFifoImpl impl(owner, Rational(1, 1000), 1000);
    impl.drainGuarded(false);
    EXPECT_EQ(impl.state, PacketFifoImpl::STOPPED);
    // Calls the implementation directly, past the PacketFifo in front of it, to reach its own
    // state check. The 2 in the expected message is the STOPPED state left by drainGuarded.
    impl.drain();
    EXPECT_EQ(logs.count("cannot drain from state=2", Poco::Message::PRIO_ERROR), 1) << logs.dump();
}

TEST_F(PacketFifoTest, ForeignTimeBaseIsRefused) {
    LogCapture logs;
    PacketFifo fifo(Rational(1, 44100), 1000);
    struct Case {
        AVRational timeBase;
    };
    // The pair 2/88200 has the same value as 1/44100 and is refused all the same: the numbers have
    // to match, not just the ratio. A refused packet leaves the queue and its delay untouched.
    const Case cases[] = {{{1, 48000}}, {{2, 88200}}, {{0, 0}}};
    for (const auto& c : cases) {
        AudioPacket packet = makePacket(c.timeBase, 1152, 16);
        EXPECT_EQ(fifo.writePacket(packet), ReturnCode::E_BADVAL);
        EXPECT_TRUE(fifo.isEmpty());
        EXPECT_EQ(fifo.getDelay(1000000), 0);
    }
    EXPECT_EQ(logs.count("incoming packet has mismatched timebase.", Poco::Message::PRIO_ERROR), 3);
    EXPECT_EQ(logs.count("packet=(1/48000) fifo=(1/44100)", Poco::Message::PRIO_NOTICE), 1);
    EXPECT_EQ(logs.count("packet=(2/88200) fifo=(1/44100)", Poco::Message::PRIO_NOTICE), 1);
}

TEST_F(PacketFifoTest, DelayAndSizeConversions) {
    // A held sink keeps the first packet at the dispatcher; the second stays queued.
    PacketFifo fifo(Rational(1, 1000000), 1000);
    auto sink = std::make_shared<PacketCaptureSink>();
    sink->hold(true);
    fifo.setPacketSink(sink);
    AudioPacket first = makePacket({1, 1000000}, 5000, 4);
    AudioPacket second = makePacket({1, 1000000}, 1999, 4);
    ASSERT_TRUE(fifo.writePacket(first).ok);
    ASSERT_TRUE(sink->waitForHeldWriter(5s));
    ASSERT_TRUE(fifo.writePacket(second).ok);
    // Only the second packet counts, because the first has already left the queue for the sink.
    // Its 1999 ticks are microseconds here, and in milliseconds they are cut down to 1, not
    // rounded to 2.
    EXPECT_EQ(fifo.getDelay(1000000), 1999);
    EXPECT_EQ(fifo.getDelay(1000), 1);
    // The result -1 marks a unit that the conversion does not offer. getSize(1) below gives it
    // too, although the capacity is exactly one second.
    EXPECT_EQ(fifo.getDelay(44100), -1);
    EXPECT_EQ(fifo.getSize(1000), 1000);
    EXPECT_EQ(fifo.getSize(1000000), 1000000);
    EXPECT_EQ(fifo.getSize(1), -1);
    EXPECT_FALSE(fifo.isEmpty());
    fifo.flush();

    struct Case {
        Rational timeBase;
        unsigned capacityMs;
        long long sizeMs;
    };
    // In the first case 57000 * 90000 is 5,130,000,000, more than 32 bits can hold, so a
    // conversion that multiplies before it divides needs 64-bit arithmetic.
    const Case cases[] = {
        {Rational(1, 90000), 57000, 57000},
        {Rational(1, 44100), 1000, 1000},
        // Below one unit the capacity is one unit (100 ms here).
        {Rational(1, 10), 40, 100},
        {Rational(1, 10), 0, 100},
    };
    for (const auto& c : cases) {
        PacketFifo sized(c.timeBase, c.capacityMs);
        EXPECT_EQ(sized.getSize(1000), c.sizeMs) << c.capacityMs;
    }
}

TEST_F(PacketFifoTest, FirstPacketIsTakenEvenAboveTheCapacity) {
    PacketFifo fifo(Rational(1, 1000), 10);
    auto sink = std::make_shared<PacketCaptureSink>();
    sink->hold(true);
    fifo.setPacketSink(sink);
    // This packet keeps the dispatcher busy, so the queue is empty when the big one arrives. A
    // packet of 500 ms is then accepted against a capacity of 10 ms, as otherwise it could never
    // get through.
    AudioPacket atDispatcher = makePacket({1, 1000}, 5, 4);
    ASSERT_TRUE(fifo.writePacket(atDispatcher).ok);
    ASSERT_TRUE(sink->waitForHeldWriter(5s));
    AudioPacket big = makePacket({1, 1000}, 500, 4);
    ASSERT_TRUE(fifo.writePacket(big).ok);
    EXPECT_TRUE(fifo.isFull());
    EXPECT_EQ(fifo.getDelay(1000), 500);
    std::vector<AudioPacket> next = {makePacket({1, 1000}, 5, 4)};
    Writer writer(fifo, next);
    ASSERT_TRUE(writer.waitUntilBlocked());
    sink->hold(false);
    // The three are the packet at the dispatcher, the big one and the writer's, which can enter
    // only after the big one has left the queue.
    ASSERT_TRUE(sink->waitForCount(3, 5s));
    fifo.drain(false);
}

// With a duration of 0 the delay stays at 0 and the capacity in milliseconds is never reached, so
// only the limits on packet count and bytes can stop the writer.
TEST_F(PacketFifoTest, PacketsWithoutDurationStopAtTheHardBounds) {
    struct Case {
        const char* name;
        int packetSize;
        int expectedQueued;
    };
    const Case cases[] = {
        {"packet count", 1, PacketFifo::kMaxPackets},
        {"bytes", 65536, static_cast<int>(PacketFifo::kMaxBytes / 65536)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketFifo fifo(Rational(1, 1000), 1000);
        auto sink = std::make_shared<PacketCaptureSink>();
        sink->hold(true);
        fifo.setPacketSink(sink);
        // One data buffer shared by every packet.
        const AudioPacket model = makePacket({1, 1000}, 0, c.packetSize);
        // Ten more than the bound ensures that the writer runs into it: one goes to the sink, the
        // bound fills the queue and the next write blocks with packets to spare.
        std::vector<AudioPacket> flood(c.expectedQueued + 10, model);
        Writer writer(fifo, flood);
        ASSERT_TRUE(writer.waitUntilBlocked());
        // One packet waits at the held sink, the queue holds the bound.
        EXPECT_EQ(writer.returned, c.expectedQueued + 1);
        EXPECT_TRUE(fifo.isFull());
        EXPECT_EQ(fifo.getDelay(1000), 0);
        // Has to come before the end of the loop body, where the writer's destructor would
        // otherwise wait for a write that the held sink keeps blocked.
        fifo.flush();
    }
}

TEST_F(PacketFifoTest, ThrowingSinkDoesNotStopTheDispatcher) {
    LogCapture logs;
    PacketFifo fifo(rationalOf(mp3().front().timeBase), 60000);
    auto sink = std::make_shared<PacketCaptureSink>();
    // The numbers count writes from 0, so the packets at 1 and 2 are lost without a retry and
    // those at 0, 3 and 4 arrive.
    sink->throwOnWrites({1, 2});
    fifo.setPacketSink(sink);
    for (int i = 0; i < 5; ++i) {
        AudioPacket packet = mp3()[i];
        ASSERT_TRUE(fifo.writePacket(packet).ok);
    }
    ASSERT_TRUE(sink->waitForCount(3, 5s));
    const auto kept = sink->packets();
    EXPECT_EQ(kept[0].packet.pts, mp3()[0].packet.pts);
    EXPECT_EQ(kept[1].packet.pts, mp3()[3].packet.pts);
    EXPECT_EQ(kept[2].packet.pts, mp3()[4].packet.pts);
    EXPECT_EQ(logs.count("sink exploded", Poco::Message::PRIO_ERROR), 2) << logs.dump();
    fifo.drain(false);
}

TEST_F(PacketFifoTest, DestroyingARunningFifoStopsTheDispatcher) {
    LogCapture logs;
    {
        // No flush or drain precedes the end of this scope, so the destructor itself has to stop
        // the dispatcher. The log is read only after it has returned.
        PacketFifo fifo(rationalOf(mp3().front().timeBase), 1000);
        AudioPacket packet = mp3().front();
        ASSERT_TRUE(fifo.writePacket(packet).ok);
    }
    EXPECT_EQ(logs.count("worker still running. signaling stop...", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_EQ(logs.count("dispatcher thread bailing out.", Poco::Message::PRIO_INFORMATION), 1);
}

} // namespace
