// ctest-labels: threads
// ctest-batch
#include "audio/FrameReplicator.h"

#include "Exception.h"
#include "FrameFactory.h"
#include "FrameFormat.h"
#include "LogCapture.h"
#include "RecordingStage.h"
#include "audio/FrameSinkImpl.h"
#include "ReturnCodePrinter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

namespace {

using vela::AudioFrame;
using vela::FrameReplicator;
using vela::ReturnCode;
using vela::test::CallLog;
using vela::test::RecordingFrameStage;
using namespace std::chrono_literals;

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

// The pts equals the index, so log entries that end in a pts identify the frame. The "seq" entry
// differs from frame to frame, which lets a test detect metadata that was mixed up.
std::vector<AudioFrame> makeFrames(int count) {
    std::vector<AudioFrame> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(vela::test::makeFrame(kFormat, 64, i));
        frames.back().metadata = {{"seq", std::to_string(i)}, {"title", "t"}};
    }
    return frames;
}

// Gives the position of the first match, or -1 if there is none. Since -1 is smaller than any real
// index, a test that compares positions with "less than" must first make sure that the earlier
// entry exists.
std::ptrdiff_t indexOf(const std::vector<std::string>& entries, const std::string& entry) {
    const auto it = std::find(entries.begin(), entries.end(), entry);
    return it == entries.end() ? -1 : it - entries.begin();
}

// The hook writes its "done" entry after the delay, so this entry marks the end of the slow work
// on a frame, for example "S.done 0". Calling setWriteHook on the returned stage again replaces
// both the delay and the entry.
std::shared_ptr<RecordingFrameStage> slowStage(const std::string& label, const std::shared_ptr<CallLog>& log,
                                               std::chrono::milliseconds delay) {
    auto stage = std::make_shared<RecordingFrameStage>(label, log);
    stage->setWriteHook([label, log, delay](AudioFrame& frame) {
        std::this_thread::sleep_for(delay);
        log->add(label + ".done " + std::to_string(frame.frame->pts));
    });
    return stage;
}

/// Blocks every write without holding its guard until it is flushed, as a
/// connector in HOLD does.
class HoldingSink : public vela::ObjectBase, public vela::FrameSink {
public:
    // The implementation keeps a reference to entered, so that member is declared ahead of impl
    // and is initialised first. It is registered in the body, once it has been constructed.
    HoldingSink() : ObjectBase("holding"), impl(getObjectName(), &getLogger(), entered) { setFrameSinkImpl(&impl); }

    // Set by the thread that writes and polled by the test's thread, hence atomic.
    std::atomic<bool> entered{false};

private:
    struct Impl : vela::FrameSinkImpl {
        Impl(const std::string& name, Poco::Logger* logger, std::atomic<bool>& enteredFlag)
            : FrameSinkImpl(name, logger),
              entered(enteredFlag) {}
        ReturnCode writeFrame(AudioFrame&) override {
            entered = true;
            // Gives up the guard before the wait starts, so the sink is not guarded while the
            // write is blocked.
            leaveGuard(vela::SinkState::IDLE, false);
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate covers spurious wake-ups as well as a flush that came before the
                // wait; in the latter case the write does not block at all.
                cond.wait(lock, [this] { return released; });
            }
            enterGuard(); // finds STOPPED after the flush
            return ReturnCode::OK;
        }
        // Does nothing, so a drain does not free a blocked write; that takes a flush.
        void drain() override {}
        // The flag changes under the same mutex the wait uses, so the wake-up cannot be lost
        // between the check and the sleep. It is not reset, so later writes would pass straight
        // through.
        void flush() override {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            cond.notify_all();
        }
        std::atomic<bool>& entered;
        std::mutex mutex;
        std::condition_variable cond;
        bool released = false;
    };
    Impl impl;
};

// With nobody to serve, a write succeeds in both modes instead of reporting an error.
TEST(FrameReplicatorTest, WithoutSinksEveryWriteIsOk) {
    for (const bool multi : {false, true}) {
        FrameReplicator replicator(multi);
        auto frames = makeFrames(3);
        for (auto& frame : frames)
            EXPECT_EQ(ReturnCode::OK, replicator.writeFrame(frame));
    }
}

// A null sink is a caller's mistake and throws, while detaching a sink that was not added is
// harmless. The final write shows that neither call left the replicator unusable.
TEST(FrameReplicatorTest, EmptySinkThrowsAndUnknownDetachIsIgnored) {
    FrameReplicator replicator(true);
    EXPECT_THROW(replicator.addFrameSink(nullptr), vela::InvalidArgumentsException);
    replicator.detachFrameSink(std::make_shared<RecordingFrameStage>("X"));
    auto frames = makeFrames(1);
    EXPECT_EQ(ReturnCode::OK, replicator.writeFrame(frames[0]));
}

// In multi-thread mode a write may return before the sinks are done, but the next one waits until
// each sink has finished the previous frame. So at most one frame is in flight, and the fast sink
// is held to the pace of the slow one.
TEST(FrameReplicatorTest, MultiThreadRunsTheSinksInLockStepWithTheSlowest) {
    vela::test::LogCapture logs;
    auto log = std::make_shared<CallLog>();
    auto fast = std::make_shared<RecordingFrameStage>("F", log);
    auto slow = slowStage("S", log, 50ms);
    auto frames = makeFrames(6);
    {
        FrameReplicator replicator(true);
        replicator.addFrameSink(fast);
        replicator.addFrameSink(slow);
        for (auto& frame : frames) {
            ASSERT_EQ(ReturnCode::OK, replicator.writeFrame(frame));
            // Logged after writeFrame has returned, which puts the return into the same ordered
            // log as the work of the sinks.
            log->add("W.returned " + std::to_string(frame.frame->pts));
        }
    } // joins the delivery threads after the last frame
    EXPECT_TRUE(logs.contains("start frame replicator thread for sink '" + slow->getSinkName() + "'")) << logs.dump();

    const auto entries = log->entries();
    // Starts at 1 because the first write has no earlier frame to wait for.
    for (int i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto previousDone = indexOf(entries, "S.done " + std::to_string(i - 1));
        // Without this check a missing entry, reported as -1, would satisfy the comparisons that
        // follow.
        ASSERT_GE(previousDone, 0);
        EXPECT_LT(previousDone, indexOf(entries, "W.returned " + std::to_string(i)));
        // The fast sink never gets frame i before the slow one finished i - 1.
        EXPECT_LT(previousDone, indexOf(entries, "F.write " + std::to_string(i)));
    }
    for (const auto* stage : {fast.get(), slow.get()}) {
        const auto got = stage->frames();
        ASSERT_EQ(6u, got.size());
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(i, got[i].frame->pts);
            EXPECT_EQ(frames[i].metadata, got[i].metadata);
            // Shared by reference: the very same sample buffer.
            EXPECT_EQ(frames[i].frame->data[0], got[i].frame->data[0]);
        }
    }
}

// Detaches a sink while it is busy with frame 0. The detach must return, the other sink must go on
// to receive all four frames, and the detached one must see neither a further frame nor the drain.
TEST(FrameReplicatorTest, DetachingTheSlowSinkInFlightReturnsAndStopsItsFrames) {
    auto log = std::make_shared<CallLog>();
    auto fast = std::make_shared<RecordingFrameStage>("F", log);
    auto slow = slowStage("S", log, 50ms);
    std::promise<void> inSlow;
    // Replaces the hook from slowStage. A promise can be fulfilled once and throws on a second
    // set_value, so this hook relies on the slow sink receiving a single frame.
    slow->setWriteHook([&, log](AudioFrame&) {
        inSlow.set_value();
        std::this_thread::sleep_for(50ms);
        log->add("S.done");
    });
    FrameReplicator replicator(true);
    replicator.addFrameSink(fast);
    replicator.addFrameSink(slow);
    auto frames = makeFrames(4);
    EXPECT_EQ(replicator.writeFrame(frames[0]), ReturnCode::OK);
    // Waits until the slow sink is inside its write; otherwise the detach could happen before the
    // delivery and the case would not be tested.
    inSlow.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    replicator.detachFrameSink(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(replicator.writeFrame(frames[i]), ReturnCode::OK);
    replicator.drain(true);

    EXPECT_EQ(1u, slow->frames().size());
    EXPECT_EQ(4u, fast->frames().size());
    EXPECT_EQ(vela::SinkState::IDLE, slow->sinkState()) << "a detached sink is not drained";
    EXPECT_EQ(vela::SinkState::STOPPED, fast->sinkState());
}

// Here the detach is called on the very thread that delivers to the sink. Waiting for that
// delivery to end would mean waiting for itself, so the call has to return at once and let the
// thread finish later.
TEST(FrameReplicatorTest, SinkDetachingItselfFromItsDeliveryThreadEndsCleanly) {
    auto log = std::make_shared<CallLog>();
    auto fast = std::make_shared<RecordingFrameStage>("F", log);
    auto self = std::make_shared<RecordingFrameStage>("D", log);
    auto frames = makeFrames(3);
    {
        FrameReplicator replicator(true);
        // The hook is stored in the stage itself, so capturing a shared pointer would create a
        // cycle that keeps the stage alive for good.
        std::weak_ptr<RecordingFrameStage> weak = self;
        self->setWriteHook([&replicator, weak](AudioFrame&) {
            if (auto me = weak.lock())
                replicator.detachFrameSink(me);
        });
        replicator.addFrameSink(fast);
        replicator.addFrameSink(self);
        for (auto& frame : frames)
            EXPECT_EQ(replicator.writeFrame(frame), ReturnCode::OK);
        replicator.drain(true);
    }
    // The replicator has been destroyed by now, so no delivery is still running while the frames
    // are counted.
    EXPECT_EQ(1u, self->frames().size());
    EXPECT_EQ(3u, fast->frames().size());
}

// Runs both modes with and without propagation. A propagated drain must wait for the frame in
// flight and then visit the sinks in the order they were added. The slow sink is added first on
// purpose: if the order came from whichever sink finished first, the fast one would lead.
TEST(FrameReplicatorTest, DrainReachesEverySinkInOrderAfterTheFrameInFlight) {
    for (const bool propagate : {false, true}) {
        for (const bool multi : {false, true}) {
            SCOPED_TRACE(std::string(multi ? "multi-thread" : "single-thread") + (propagate ? ", propagate" : ""));
            auto log = std::make_shared<CallLog>();
            auto slow = slowStage("S", log, 50ms);
            auto fast = std::make_shared<RecordingFrameStage>("F", log);
            FrameReplicator replicator(multi);
            replicator.addFrameSink(slow);
            replicator.addFrameSink(fast);
            auto frames = makeFrames(1);
            EXPECT_EQ(replicator.writeFrame(frames[0]), ReturnCode::OK);
            replicator.drain(propagate);

            const auto entries = log->entries();
            const auto done = indexOf(entries, "S.done 0");
            const auto slowDrain = indexOf(entries, "S.drain");
            const auto fastDrain = indexOf(entries, "F.drain");
            if (!propagate) {
                // Without propagation the sinks are left alone, so neither drain entry may exist.
                EXPECT_EQ(-1, slowDrain);
                EXPECT_EQ(-1, fastDrain);
                continue;
            }
            // Makes sure that the frame really was processed, since -1 would pass the next
            // comparison.
            ASSERT_GE(done, 0);
            EXPECT_LT(done, slowDrain);
            EXPECT_LT(slowDrain, fastDrain);
        }
    }
}

// Frame 0 is stuck in the holding sink, and the writer of frame 1 is stuck behind it. One flush
// has to free both: the sink through its own flush, and the writer with E_BADSTATE. Frame 1 is
// dropped, so the other sink ends up with one frame.
TEST(FrameReplicatorTest, FlushReleasesASinkThatHoldsAndTheWriterBehindIt) {
    auto holding = std::make_shared<HoldingSink>();
    auto log = std::make_shared<CallLog>();
    auto other = std::make_shared<RecordingFrameStage>("O", log);
    FrameReplicator replicator(true);
    replicator.addFrameSink(holding);
    replicator.addFrameSink(other);
    auto frames = makeFrames(2);
    ASSERT_EQ(ReturnCode::OK, replicator.writeFrame(frames[0]));
    // The delivery runs on another thread, so the test polls until the sink has really entered its
    // write.
    while (!holding->entered)
        std::this_thread::sleep_for(1ms);
    // The next write waits behind the held sink.
    auto blocked = std::async(std::launch::async, [&] { return replicator.writeFrame(frames[1]); });
    // A timeout is the wanted result here: it shows that the second write is still blocked.
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(50ms));

    const auto start = std::chrono::steady_clock::now();
    auto flushed = std::async(std::launch::async, [&] { replicator.flush(); });
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(1s));
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(ReturnCode::E_BADSTATE, blocked.get());
    EXPECT_NE(-1, indexOf(log->entries(), "O.flush"));
    EXPECT_EQ(1u, other->frames().size());
}

// An error from one sink is logged but neither stops the loop nor reaches the caller. The sink
// added twice gets each frame twice, so two writes give 2 * 2 = 4 frames.
TEST(FrameReplicatorTest, SingleThreadServesEverySinkWhateverOneReturns) {
    vela::test::LogCapture logs;
    auto log = std::make_shared<CallLog>();
    auto stopped = std::make_shared<RecordingFrameStage>("X", log);
    // Draining the stage stops it in advance, which makes it refuse each frame it is offered.
    stopped->drain(false);
    auto twice = std::make_shared<RecordingFrameStage>("T", log);
    auto other = std::make_shared<RecordingFrameStage>("O", log);
    FrameReplicator replicator(false);
    replicator.addFrameSink(stopped);
    replicator.addFrameSink(twice);
    replicator.addFrameSink(other);
    replicator.addFrameSink(twice);
    auto frames = makeFrames(4);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ReturnCode::OK, replicator.writeFrame(frames[i]));
    EXPECT_EQ(2, logs.count("error replicating the frame", Poco::Message::PRIO_ERROR)) << logs.dump();
    EXPECT_EQ(4u, twice->frames().size());

    // One detach removes both entries of the sink: its count stays at 4 during the two writes that
    // follow.
    replicator.detachFrameSink(twice);
    for (int i = 2; i < 4; ++i)
        EXPECT_EQ(replicator.writeFrame(frames[i]), ReturnCode::OK);
    EXPECT_EQ(4u, twice->frames().size());
    const auto got = other->frames();
    ASSERT_EQ(4u, got.size());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(frames[i].metadata, got[i].metadata);
    EXPECT_EQ(4, logs.count("error replicating the frame", Poco::Message::PRIO_ERROR));
}

// The sink changes the list while the replicator is serving it. This must neither block nor
// disturb the current round: the sink behind it still gets frame 0, and the new sink joins from
// frame 1 on, which gives 1, 3 and 2 frames.
TEST(FrameReplicatorTest, SingleThreadSinkMayChangeTheSinksFromItsWrite) {
    FrameReplicator replicator(false);
    auto late = std::make_shared<RecordingFrameStage>("L");
    auto self = std::make_shared<RecordingFrameStage>("S");
    // Weak for the same reason as in the self-detach test above: the stage owns the hook. The lock
    // succeeds during a write because the test still holds the stage.
    std::weak_ptr<RecordingFrameStage> weakSelf = self;
    self->setWriteHook([&replicator, &late, weakSelf](AudioFrame&) {
        replicator.addFrameSink(late);
        replicator.detachFrameSink(weakSelf.lock());
    });
    auto other = std::make_shared<RecordingFrameStage>("O");
    replicator.addFrameSink(self);
    replicator.addFrameSink(other);
    auto frames = makeFrames(3);
    for (auto& frame : frames)
        EXPECT_EQ(ReturnCode::OK, replicator.writeFrame(frame));
    EXPECT_EQ(1u, self->frames().size());
    EXPECT_EQ(3u, other->frames().size());
    // Added during the first write: starts with the next frame.
    EXPECT_EQ(2u, late->frames().size());
}

// A detach from another thread behaves differently from one made inside the sink's own write: it
// waits until that write has ended. Once it returns, the caller can rely on the sink not being in
// use by this replicator.
TEST(FrameReplicatorTest, SingleThreadDetachWaitsForTheWriteInProgress) {
    FrameReplicator replicator(false);
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied into the hook, which a plain future does not allow because it
    // can only be moved.
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<RecordingFrameStage>("H");
    held->setWriteHook([&entered, released](AudioFrame&) {
        entered.set_value();
        released.wait();
    });
    replicator.addFrameSink(held);
    auto frames = makeFrames(2);
    auto write = std::async(std::launch::async, [&] { return replicator.writeFrame(frames[0]); });
    // Ensures the write is in progress before the detach starts, so that the detach has something
    // to wait for.
    entered.get_future().wait();
    auto detach = std::async(std::launch::async, [&] { replicator.detachFrameSink(held); });
    EXPECT_EQ(std::future_status::timeout, detach.wait_for(100ms)) << "detach returned during the sink's write";
    release.set_value();
    ASSERT_EQ(std::future_status::ready, detach.wait_for(1s));
    EXPECT_EQ(ReturnCode::OK, write.get());
    EXPECT_EQ(ReturnCode::OK, replicator.writeFrame(frames[1]));
    EXPECT_EQ(1u, held->frames().size());
}

// Combines both modes with both kinds of exception. An exception in a sink counts like a failed
// write: it is logged and the caller still gets OK. The sink is not removed either, so three
// frames give three errors.
TEST(FrameReplicatorTest, ThrowingSinkIsLoggedAndTheOthersAreServed) {
    const std::function<void(AudioFrame&)> throwers[] = {
        [](AudioFrame&) { throw vela::InvalidArgumentsException("wrong sample format"); },
        [](AudioFrame&) { throw 42; }, // not a std::exception: must not end a delivery thread either
    };
    for (const bool multi : {false, true}) {
        for (const auto& thrower : throwers) {
            vela::test::LogCapture logs;
            auto throwing = std::make_shared<RecordingFrameStage>("X");
            throwing->setWriteHook(thrower);
            auto other = std::make_shared<RecordingFrameStage>("O");
            auto frames = makeFrames(3);
            {
                FrameReplicator replicator(multi);
                replicator.addFrameSink(throwing);
                replicator.addFrameSink(other);
                for (auto& frame : frames)
                    EXPECT_EQ(replicator.writeFrame(frame), ReturnCode::OK);
            }
            // Read after the replicator's scope has ended, so the delivery threads are finished
            // and both counts are final.
            EXPECT_EQ(3u, other->frames().size());
            EXPECT_EQ(3, logs.count("error replicating the frame", Poco::Message::PRIO_ERROR));
        }
    }
}

} // namespace
