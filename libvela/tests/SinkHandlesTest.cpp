// ctest-labels: portable
#include "FrameFactory.h"
#include "RecordingStage.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using vela::ReturnCode;
using vela::SinkState;
using vela::test::CallLog;
using vela::test::RecordingFrameStage;
using vela::test::RecordingPacketStage;
using Entries = std::vector<std::string>;

// Checks the order of calls and the sink states in a chain of three recording stages, running each
// typed test once for frames and once for packets. Two traits types hide how the item kinds
// differ, so a test body makes, writes and inspects items through its type parameter alone. The
// chained stages append to one shared log, so the order across stages can be compared as a plain
// list of strings. The untyped tests at the end cover what is particular to one kind: the
// end-of-stream frame, and what an empty sink pointer does.
struct FrameKind {
    using Stage = RecordingFrameStage;
    using Item = vela::AudioFrame;
    static Item make(std::int64_t pts) { return vela::test::makeFrame(vela::FrameFormat(), 16, pts); }
    static std::int64_t pts(const Item& item) { return item.frame->pts; }
    static ReturnCode write(Stage& stage, Item& item) { return stage.writeFrame(item); }
    // The two kinds refuse a write on a stopped sink with different codes, E_BADSTATE here and
    // E_EOF for packets, so the typed tests compare with this and never with a fixed code.
    static const ReturnCode& stoppedCode() { return ReturnCode::E_BADSTATE; }
    static void attach(Stage& stage, const std::shared_ptr<Stage>& next) { stage.setFrameSink(next); }
    static std::size_t recorded(const Stage& stage) { return stage.frames().size(); }
};

struct PacketKind {
    using Stage = RecordingPacketStage;
    using Item = vela::AudioPacket;
    static Item make(std::int64_t pts) {
        Item item;
        // The packet carries no data; the pts is the part the log entries and the tests look at.
        item.packet.pts = pts;
        return item;
    }
    static std::int64_t pts(const Item& item) { return item.packet.pts; }
    static ReturnCode write(Stage& stage, Item& item) { return stage.writePacket(item); }
    static const ReturnCode& stoppedCode() { return ReturnCode::E_EOF; }
    static void attach(Stage& stage, const std::shared_ptr<Stage>& next) { stage.setPacketSink(next); }
    static std::size_t recorded(const Stage& stage) { return stage.packets().size(); }
};

// Three stages A -> B -> C journaling into one call log.
template <class Kind> class SinkHandlesTest : public ::testing::Test {
protected:
    using Stage = typename Kind::Stage;

    SinkHandlesTest()
        : log(std::make_shared<CallLog>()),
          a(std::make_shared<Stage>("A", log)),
          b(std::make_shared<Stage>("B", log)),
          c(std::make_shared<Stage>("C", log)) {
        // C gets no sink, so a write into A ends at C and C's result is what travels back up.
        Kind::attach(*a, b);
        Kind::attach(*b, c);
    }

    // The item is a named local because the stages take it by non-const reference. Tests that look
    // at the item after the write build it themselves.
    ReturnCode write(Stage& stage, std::int64_t pts) {
        auto item = Kind::make(pts);
        return Kind::write(stage, item);
    }

    void expectStates(SinkState sa, SinkState sb, SinkState sc) {
        EXPECT_EQ(a->sinkState(), sa);
        EXPECT_EQ(b->sinkState(), sb);
        EXPECT_EQ(c->sinkState(), sc);
    }

    // Must stay declared before the stages: members are initialised in declaration order, and each
    // stage is constructed with this log.
    std::shared_ptr<CallLog> log;
    std::shared_ptr<Stage> a, b, c;
};

using Kinds = ::testing::Types<FrameKind, PacketKind>;
class KindNames {
public:
    // GoogleTest uses the returned text as the suite suffix, giving SinkHandlesTest/Frames and
    // SinkHandlesTest/Packets instead of bare indices.
    template <class T> static std::string GetName(int) { return std::is_same_v<T, FrameKind> ? "Frames" : "Packets"; }
};
TYPED_TEST_SUITE(SinkHandlesTest, Kinds, KindNames);

TYPED_TEST(SinkHandlesTest, WriteTravelsDownAndReturnsTheLastResult) {
    // The fixture is a dependent base in a typed test, so its members are found only through
    // this-> or a reference to *this.
    EXPECT_TRUE(this->write(*this->a, 5).ok);
    // Only C is told to fail; A and B hand the code back unchanged, and all three still log write
    // 6.
    this->c->setWriteResult(ReturnCode::E_IO);
    EXPECT_EQ(this->write(*this->a, 6), ReturnCode::E_IO);
    EXPECT_EQ(this->log->entries(),
              (Entries{"A.write 5", "B.write 5", "C.write 5", "A.write 6", "B.write 6", "C.write 6"}));
    // A failed write is no reason to stop: the sinks are IDLE again after E_IO.
    this->expectStates(SinkState::IDLE, SinkState::IDLE, SinkState::IDLE);
}

// The stage drains while it is already STOPPED for writers, and may still
// write what it holds into the sink below, which is not drained yet.
TYPED_TEST(SinkHandlesTest, PropagatingDrainRunsTopDownAndStopsAll) {
    auto& t = *this;
    // Runs inside A's drain. Write 8 is refused and leaves no log entry, while write 9 goes
    // straight to B and reaches C before either of them is drained, which is the order the log
    // must show.
    t.a->setDrainHook([&t] {
        EXPECT_EQ(t.a->sinkState(), SinkState::STOPPED);
        EXPECT_EQ(t.write(*t.a, 8), TypeParam::stoppedCode());
        EXPECT_TRUE(t.write(*t.b, 9).ok);
    });
    t.a->drain(true);
    EXPECT_EQ(t.log->entries(), (Entries{"A.drain", "B.write 9", "C.write 9", "B.drain", "C.drain"}));
    t.expectStates(SinkState::STOPPED, SinkState::STOPPED, SinkState::STOPPED);

    // Refused for good, the item untouched; a second drain does nothing.
    t.log->clear();
    // Built here and not by the helper, since the pts is read again after the refusal.
    auto item = TypeParam::make(10);
    EXPECT_EQ(TypeParam::write(*t.a, item), TypeParam::stoppedCode());
    EXPECT_EQ(TypeParam::pts(item), 10);
    EXPECT_EQ(t.write(*t.c, 11), TypeParam::stoppedCode());
    t.a->drain(true);
    t.c->drain(false);
    EXPECT_TRUE(t.log->entries().empty());
    // Both writes into A, 8 from the hook and 10 from here, were refused before the stage could
    // record them.
    EXPECT_EQ(TypeParam::recorded(*t.a), 0u);
}

TYPED_TEST(SinkHandlesTest, DrainWithoutPropagationStopsOnlyTheFirst) {
    this->a->drain(false);
    EXPECT_EQ(this->log->entries(), (Entries{"A.drain"}));
    this->expectStates(SinkState::STOPPED, SinkState::IDLE, SinkState::IDLE);
    EXPECT_EQ(this->write(*this->a, 1), TypeParam::stoppedCode());
    // B was not drained, so it still takes items although the stage above it is stopped.
    EXPECT_TRUE(this->write(*this->b, 2).ok);
}

TYPED_TEST(SinkHandlesTest, FlushRunsBottomUpOnce) {
    this->a->flush();
    EXPECT_EQ(this->log->entries(), (Entries{"C.flush", "B.flush", "A.flush"}));
    this->expectStates(SinkState::STOPPED, SinkState::STOPPED, SinkState::STOPPED);
    // A flushed sink is finished for good: neither a second flush nor a later drain adds to the
    // three entries.
    this->a->flush();
    this->a->drain(true);
    EXPECT_EQ(this->log->entries().size(), 3u);
    EXPECT_EQ(this->write(*this->a, 1), TypeParam::stoppedCode());
}

TYPED_TEST(SinkHandlesTest, FlushAfterDrainRunsOnceNeverTwice) {
    this->a->drain(true);
    // Being drained does not count as being flushed, so the first flush still runs through all
    // three stages; the repeats, including the one starting at B, find nothing left to do.
    this->a->flush();
    this->a->flush();
    this->b->flush();
    EXPECT_EQ(this->log->entries(), (Entries{"A.drain", "B.drain", "C.drain", "C.flush", "B.flush", "A.flush"}));
}

TYPED_TEST(SinkHandlesTest, SinkAndSourceNamesAreTheObjectName) {
    EXPECT_EQ(this->b->getSinkName(), this->b->getObjectName());
    EXPECT_EQ(this->b->getSourceName(), this->b->getObjectName());
    EXPECT_NE(this->a->getSinkName(), this->b->getSinkName());
}

// Decided: a throwing write leaves the guard IDLE, a throwing drain or flush
// leaves it STOPPED; the exception still reaches the caller.
TYPED_TEST(SinkHandlesTest, GuardAfterExceptions) {
    auto& t = *this;
    bool throwOnce = true;
    t.b->setWriteHook([&throwOnce](auto&) {
        // The exchange yields true on the first call only, so write 1 throws out of B through A,
        // and write 2 passes with the same hook in place.
        if (std::exchange(throwOnce, false)) {
            throw std::runtime_error("write failed");
        }
    });
    EXPECT_THROW(static_cast<void>(t.write(*t.a, 1)), std::runtime_error);
    t.expectStates(SinkState::IDLE, SinkState::IDLE, SinkState::IDLE);
    ASSERT_EQ(t.b->sinkState(), SinkState::IDLE); // a BUSY guard would make the next write spin for ever
    EXPECT_TRUE(t.write(*t.a, 2).ok);

    t.b->setDrainHook([] { throw std::runtime_error("drain failed"); });
    EXPECT_THROW(t.a->drain(true), std::runtime_error);
    // A was stopped before it passed the drain on and B before its hook threw, but the exception
    // kept the drain from ever reaching C.
    t.expectStates(SinkState::STOPPED, SinkState::STOPPED, SinkState::IDLE);
    EXPECT_EQ(t.write(*t.b, 3), TypeParam::stoppedCode());

    t.c->setFlushHook([] { throw std::runtime_error("flush failed"); });
    EXPECT_THROW(t.c->flush(), std::runtime_error);
    EXPECT_EQ(t.c->sinkState(), SinkState::STOPPED);
    // The throwing hook is still set, so a second run would throw out of the test here. The count
    // of 1 also shows that the entry is logged before the hook runs.
    t.c->flush();
    const Entries entries = t.log->entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "C.flush"), 1);
}

// An implementation that left the guard IDLE while the handle still held it
// breaks the protocol: the handle says so and leaves the state as found.
TYPED_TEST(SinkHandlesTest, BrokenGuardThrows) {
    auto& t = *this;
    // Releases the guard from inside the write, so the handle finds IDLE instead of BUSY when the
    // write returns.
    t.c->setWriteHook([&t](auto&) { t.c->sinkImpl().leaveGuard(SinkState::IDLE, false); });
    try {
        // The write is expected to throw before anything is compared; getting to the next line is
        // the failure. The catch is spelled out so that the message can be checked too.
        EXPECT_EQ(t.write(*t.c, 1), ReturnCode::OK);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sink was not BUSY");
    }
    EXPECT_EQ(t.c->sinkState(), SinkState::IDLE);
}

// An implementation that gives the guard up while it waits may come back to a
// sink stopped meanwhile; the write then ends without error.
TYPED_TEST(SinkHandlesTest, WriteThatGaveTheGuardUpAcceptsStopped) {
    auto& t = *this;
    // Starts as true so that the check below passes only if enterGuard really ran and returned
    // false.
    bool reentered = true;
    t.c->setWriteHook([&](auto&) {
        // Passing true is the difference from the broken case above, where the same early release
        // with false makes the handle throw.
        t.c->sinkImpl().leaveGuard(SinkState::IDLE, true);
        // Stops the sink in the middle of its own write, which is possible because the guard was
        // given up just before.
        t.c->drain(false);
        reentered = t.c->sinkImpl().enterGuard();
    });
    EXPECT_TRUE(t.write(*t.c, 1).ok);
    EXPECT_FALSE(reentered);
    EXPECT_EQ(t.c->sinkState(), SinkState::STOPPED);
    EXPECT_EQ(t.log->entries(), (Entries{"C.write 1", "C.drain"}));
}

// A frame without an FFmpeg frame is the end-of-stream signal: it passes the
// handles and can be copied by a sink that keeps it.
TEST(SinkHandleTest, EndOfStreamFrameTravelsDown) {
    auto log = std::make_shared<CallLog>();
    auto a = std::make_shared<RecordingFrameStage>("A", log);
    auto b = std::make_shared<RecordingFrameStage>("B", log);
    a->setFrameSink(b);
    vela::AudioFrame endOfStream;
    // av_frame_free also sets the pointer to null, which is what marks the end of the stream; the
    // log shows such a frame with pts -1.
    av_frame_free(&endOfStream.frame);
    EXPECT_TRUE(a->writeFrame(endOfStream).ok);
    EXPECT_EQ(log->entries(), (Entries{"A.write -1", "B.write -1"}));
    ASSERT_EQ(b->frames().size(), 1u);
    EXPECT_EQ(b->frames()[0].frame, nullptr);
}

TEST(SourceHandleTest, EmptyFrameSinkDetachesEmptyPacketSinkIsIgnored) {
    auto frames = std::make_shared<RecordingFrameStage>("F");
    auto frameNext = std::make_shared<RecordingFrameStage>("G");
    frames->setFrameSink(frameNext);
    auto frame = vela::test::makeFrame(vela::FrameFormat(), 16, 0);
    EXPECT_EQ(frames->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(frames->getcurrentFrameCount(), 16);
    frames->setFrameSink(nullptr);
    // Without a sink the write still succeeds; the count below stays at 1 because the frame no
    // longer goes to the next stage.
    EXPECT_EQ(frames->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(frameNext->frames().size(), 1u);
    // Attached again first, so that detachFrameSink has something to detach and is tested apart
    // from the null pointer.
    frames->setFrameSink(frameNext);
    frames->detachFrameSink();
    EXPECT_EQ(frames->writeFrame(frame), ReturnCode::OK);
    EXPECT_EQ(frameNext->frames().size(), 1u);

    auto packets = std::make_shared<RecordingPacketStage>("P");
    auto packetNext = std::make_shared<RecordingPacketStage>("Q");
    packets->setPacketSink(packetNext);
    // Unlike the frame side, null leaves the old sink in place, so the packet written below still
    // arrives at it.
    packets->setPacketSink(nullptr);
    vela::AudioPacket packet;
    EXPECT_EQ(packets->writePacket(packet), ReturnCode::OK);
    EXPECT_EQ(packetNext->packets().size(), 1u);

    // The source keeps its sink alive.
    std::weak_ptr<RecordingPacketStage> watch = packetNext;
    // Drops the test's own reference. The sink now lives through the source alone and goes when
    // the source does.
    packetNext.reset();
    EXPECT_FALSE(watch.expired());
    packets.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
