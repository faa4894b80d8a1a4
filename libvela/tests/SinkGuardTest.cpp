// ctest-labels: threads
// ctest-batch
#include "FrameFactory.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::ReturnCode;
using vela::SinkState;
using vela::test::RecordingFrameStage;
using vela::test::RecordingPacketStage;

// Exercises the guard that lets one operation at a time into a sink, using recording stages whose
// hooks run inside a write or a drain. A hook stalls or throws there while other threads try to
// get in, and the tests then look at the sink state, the return codes and the order of the logged
// calls. The state goes from IDLE to BUSY and back for a write, and ends at STOPPED after a drain.
// Where the order of threads matters, a Gate tells the test that the first one is inside before
// the next is started.
vela::AudioFrame frameAt(std::int64_t pts) {
    return vela::test::makeFrame(vela::FrameFormat(), 8, pts);
}

// Blocks a writer inside its implementation until released.
struct Gate {
    // A promise can be fulfilled once, and a second set_value throws, so a hook may pass through a
    // given Gate a single time.
    std::promise<void> entered;
    std::promise<void> release;
    // Built from release, so it has to be declared after it. Being shared, it can be waited on
    // repeatedly, which a plain future does not promise after get.
    std::shared_future<void> released{release.get_future().share()};
};

TEST(SinkGuardTest, OneThreadInsideAtATime) {
    RecordingFrameStage stage("S");
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    stage.setWriteHook([&](vela::AudioFrame&) {
        // fetch_add returns the value before the addition, so anything but 0 means another writer
        // is already inside. The yield that follows gives such a writer a chance to show up.
        if (inside.fetch_add(1) != 0) {
            overlaps++;
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    constexpr int kThreads = 4;
    constexpr int kWrites = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&stage, t] {
            for (int i = 0; i < kWrites; ++i) {
                // Gives each write its own pts: write 5 of thread 2 gets 2 * 300 + 5 = 605.
                auto frame = frameAt(t * kWrites + i);
                EXPECT_TRUE(stage.writeFrame(frame).ok);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    // 4 threads with 300 writes make 1200 frames; a smaller number would mean that a write was
    // lost.
    EXPECT_EQ(stage.frames().size(), static_cast<std::size_t>(kThreads * kWrites));
    EXPECT_EQ(stage.sinkState(), SinkState::IDLE);
}

// A drain from a control thread waits for the writer inside, then stops the
// sink before its own drain runs.
TEST(SinkGuardTest, DrainWaitsForTheWriterInside) {
    RecordingFrameStage stage("S");
    Gate gate;
    stage.setWriteHook([&gate](vela::AudioFrame&) {
        gate.entered.set_value();
        gate.released.wait();
    });
    auto writer = std::async(std::launch::async, [&stage] {
        auto frame = frameAt(1);
        return stage.writeFrame(frame);
    });
    // Without this wait the drain could reach the guard first, and the write would be refused
    // instead of waited for.
    gate.entered.get_future().wait();
    auto drainer = std::async(std::launch::async, [&stage] { stage.drain(false); });
    EXPECT_EQ(drainer.wait_for(100ms), std::future_status::timeout);
    // A waiting drain leaves the state to the writer that is still inside.
    EXPECT_EQ(stage.sinkState(), SinkState::BUSY);

    gate.release.set_value();
    ASSERT_EQ(drainer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(writer.get().ok);
    // The log shows the order: the drain's own work starts after the write has been recorded.
    EXPECT_EQ(stage.callLog()->entries(), (std::vector<std::string>{"S.write 1", "S.drain"}));
    auto late = frameAt(2);
    EXPECT_EQ(stage.writeFrame(late), ReturnCode::E_BADSTATE);
}

// A writer that is back at the guard as soon as it leaves it (a dispatcher
// whose every write waits in a mixer) must not starve a flush or a drain:
// they get in once the write in progress has returned.
TEST(SinkGuardTest, ControlGetsInAheadOfAWriterThatNeverPauses) {
    for (const bool flush : {true, false}) {
        // Who gets in first depends on timing, so a single round could pass by luck.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(flush ? "flush" : "drain") + " " + std::to_string(round));
            RecordingFrameStage stage("S");
            stage.setWriteHook([](vela::AudioFrame&) { std::this_thread::sleep_for(2ms); });
            auto writer = std::async(std::launch::async, [&stage] {
                auto frame = frameAt(1);
                // Ends when a write is refused. The flush must therefore turn the writer away just
                // as the drain does, or the wait for it below would time out.
                while (stage.writeFrame(frame).ok) {
                }
            });
            // Enough for several 2 ms writes, so the writer is in full swing when control arrives.
            std::this_thread::sleep_for(10ms);
            const auto start = std::chrono::steady_clock::now();
            if (flush) {
                stage.flush();
            } else {
                stage.drain(false);
            }
            // Getting in should take about one 2 ms write; a full second means the writer kept
            // winning the guard.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
            ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
        }
    }
}

struct FrameKind {
    using Stage = RecordingFrameStage;
    static ReturnCode write(Stage& stage, std::int64_t pts) {
        auto frame = frameAt(pts);
        return stage.writeFrame(frame);
    }
    // The kinds differ in how a stopped sink answers: a frame sink with E_BADSTATE, a packet sink
    // with E_EOF.
    static const ReturnCode& stoppedCode() { return ReturnCode::E_BADSTATE; }
};

struct PacketKind {
    using Stage = RecordingPacketStage;
    static ReturnCode write(Stage& stage, std::int64_t pts) {
        vela::AudioPacket packet;
        packet.packet.pts = pts;
        return stage.writePacket(packet);
    }
    static const ReturnCode& stoppedCode() { return ReturnCode::E_EOF; }
};

// Frame and packet sinks share the guard; a throwing operation must not leave
// it BUSY for the writers spinning on it.
template <class Kind> class ThrowingSinkTest : public ::testing::Test {
protected:
    typename Kind::Stage stage{"S"};
};

using Kinds = ::testing::Types<FrameKind, PacketKind>;
class KindNames {
public:
    template <class T> static std::string GetName(int) { return std::is_same_v<T, FrameKind> ? "Frames" : "Packets"; }
};
TYPED_TEST_SUITE(ThrowingSinkTest, Kinds, KindNames);

TYPED_TEST(ThrowingSinkTest, WriterSpinningOnAThrowingWriteGetsIn) {
    // The fixture is a template, so its member is found only through this.
    auto& stage = this->stage;
    Gate gate;
    std::atomic<bool> first{true};
    stage.setWriteHook([&](auto&) {
        // exchange returns true for the first write alone. The second one passes straight through,
        // as it must neither throw nor fulfil the gate's promise again.
        if (first.exchange(false)) {
            gate.entered.set_value();
            gate.released.wait();
            throw std::runtime_error("device gone");
        }
    });
    auto failing = std::async(std::launch::async, [&stage] { return TypeParam::write(stage, 1); });
    gate.entered.get_future().wait();
    auto waiting = std::async(std::launch::async, [&stage] { return TypeParam::write(stage, 2); });
    std::this_thread::sleep_for(20ms); // let the second writer spin
    gate.release.set_value();
    // The exception has to reach the caller of the failing write, from where the future carries it
    // to this thread.
    EXPECT_THROW(static_cast<void>(failing.get()), std::runtime_error);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().ok);
    // Both the throwing write and the one after it must have handed the guard back.
    EXPECT_EQ(stage.sinkState(), SinkState::IDLE);
}

TYPED_TEST(ThrowingSinkTest, WriterSpinningOnAThrowingDrainIsRefused) {
    auto& stage = this->stage;
    Gate gate;
    stage.setDrainHook([&gate] {
        gate.entered.set_value();
        gate.released.wait();
        throw std::runtime_error("drain failed");
    });
    auto drainer = std::async(std::launch::async, [&stage] { stage.drain(true); });
    gate.entered.get_future().wait();
    // Needs no pause before the release: whether this write arrives during the drain or after it
    // has thrown, the answer is the same refusal.
    auto refused = std::async(std::launch::async, [&stage] { return TypeParam::write(stage, 3); });
    gate.release.set_value();
    EXPECT_THROW(drainer.get(), std::runtime_error);
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refused.get(), TypeParam::stoppedCode());
    // A drain that throws still stops the sink, whereas a write that throws leaves it usable.
    EXPECT_EQ(stage.sinkState(), SinkState::STOPPED);
}

} // namespace
