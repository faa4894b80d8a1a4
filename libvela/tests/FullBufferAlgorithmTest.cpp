// ctest-labels: portable
#include "audio/FullBufferAlgorithm.h"

#include "Exception.h"
#include "FakeChainControl.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <memory>
#include <string>
#include <vector>

namespace vela {
namespace {

using Calls = std::vector<std::string>;

// Drives FullBufferAlgorithm through a fake chain and compares the calls it makes there, written
// as text. A test sets a level on the fake, reports a packet and takes the calls that followed.
// Two mechanisms are covered: refill control, which switches the dispatch mode around a threshold,
// and the evaluation once per second, which changes the rate or corrects the level. Timer events
// only move the time on; the next packet does the evaluating, so packets without timer events
// leave the rate alone.
constexpr long long kSizeUs = 10000000;  // 10 s of buffer
constexpr long long kTargetUs = 9900000; // 99 % of it

class FullBufferAlgorithmTest : public ::testing::Test {
protected:
    // Each call builds a new algorithm, because one can be bound only once. A test that wants a
    // new fake must replace chain before calling this. A threshold of 0 or less turns refill
    // control off, so only evaluation calls show up.
    void make(int thresholdMs) {
        chain->sizeUs = kSizeUs;
        algorithm = std::make_shared<FullBufferAlgorithm>(thresholdMs, SilenceFeedMode::WAIT_FOR_DATA);
        algorithm->bindChain(chain);
    }
    /// One packet seen at `levelUs`.
    Calls packetAt(long long levelUs) {
        chain->levelUs = levelUs;
        algorithm->onPacketWritten();
        // The tests rely on take() giving just the calls made since it was last used.
        return chain->take();
    }
    /// One packet at `levelUs` at the next whole second, which evaluates.
    Calls evaluateAt(long long levelUs) {
        seconds += 1;
        // Every call moves the time to a new whole second, so the packet that follows is sure to
        // evaluate.
        algorithm->onTimerEvent(seconds * 1000);
        return packetAt(levelUs);
    }

    test::LogCapture log;
    std::shared_ptr<test::FakeChainControl> chain = std::make_shared<test::FakeChainControl>();
    std::shared_ptr<FullBufferAlgorithm> algorithm;
    // Keeps rising through a test; a second used twice would not evaluate again.
    unsigned long long seconds = 0;
};

TEST_F(FullBufferAlgorithmTest, RefillStartsBelowTenPercentAndEndsAboveTheThreshold) {
    make(10000);
    const struct {
        long long levelMs;
        Calls calls;
    } steps[] = {
        {10000, {}},                     // refilling from the start: the threshold itself is not enough
        {10001, {"mode 1"}}, {1000, {}}, // 10 % of the threshold keeps playing
        {999, {"mode 2"}},               // below: silence while refilling
        {5000, {}},          {10001, {"mode 1"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.levelMs);
        // No timer event is sent, so no rate or level calls mix with the mode calls. Levels
        // between the two bounds keep the current state: 5000 ms makes no call while refilling.
        EXPECT_EQ(packetAt(step.levelMs * 1000), step.calls);
    }
    EXPECT_EQ(log.count("buffer refill complete (lv=10001ms). resuming audio", Poco::Message::PRIO_NOTICE), 2);
    EXPECT_EQ(log.count("buffer level critical. start filling - lv=999ms th=10000ms", Poco::Message::PRIO_NOTICE), 1);
}

TEST_F(FullBufferAlgorithmTest, DrainPlaysOutTheBufferWhateverTheRefillState) {
    // Draining asks for mode 1 unless the algorithm is already playing. In "refill under way",
    // 10001 ms starts playback, 500 ms goes back to refilling, and 2000 ms is not enough to end
    // it, so the drain has to.
    const struct {
        const char* name;
        int thresholdMs;
        std::vector<long long> levelsMs;
        Calls drainCalls;
    } cases[] = {
        {"refill control off", 0, {0, 20000, 0}, {"mode 1"}},
        {"negative threshold", -5, {0, 20000}, {"mode 1"}},
        {"still filling", 10000, {3000}, {"mode 1"}},
        {"refill under way", 10000, {10001, 500, 2000}, {"mode 1"}},
        {"playing", 10000, {10001, 5000}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        chain = std::make_shared<test::FakeChainControl>();
        make(c.thresholdMs);
        for (long long level : c.levelsMs) {
            packetAt(level * 1000);
        }
        if (c.thresholdMs <= 0) {
            EXPECT_TRUE(chain->calls.empty());
        }
        // Drops the calls made while the levels were fed in, leaving only those of onDrain() to
        // compare.
        chain->take();
        algorithm->onDrain();
        EXPECT_EQ(chain->take(), c.drainCalls);
        EXPECT_EQ(log.count("draining while re-filling --> playing out buffered audio", Poco::Message::PRIO_NOTICE),
                  c.drainCalls.empty() ? 0 : 1);
    }
}

TEST_F(FullBufferAlgorithmTest, EachEvaluationChangesTheRateOrCorrectsTheLevel) {
    // The expected corrections fit a quarter of target minus average level, truncated toward zero
    // and limited to 500 either way: 2000 gives 500, 2004 would give 501 and is cut to 500, -7
    // gives -1 and 3 gives no call. In "average truncates" the mean level 9899988.5 becomes
    // 9899988, so the difference is 12 and the result 3.
    const struct {
        const char* name;
        std::vector<long long> levelsUs; // the last one evaluates
        Calls calls;
    } cases[] = {
        {"fill 89 %", {8900000}, {"rate 1 1.00025"}},
        {"fill 90 %", {9000000}, {"comp 500/1000000"}},
        {"fill 95 %", {9500000}, {"comp 500/1000000"}},
        {"fill 97 %, rate at 0", {9700000}, {"comp 500/1000000"}},
        {"fill 99 %", {kTargetUs}, {}},
        {"fill 99.5 %, rate at 0", {9950000}, {"comp -500/1000000"}},
        {"diff 2003", {kTargetUs - 2003}, {"comp 500/1000000"}},
        {"diff 2004", {kTargetUs - 2004}, {"comp 500/1000000"}},
        {"diff 2000", {kTargetUs - 2000}, {"comp 500/1000000"}},
        {"diff -2004", {kTargetUs + 2004}, {"comp -500/1000000"}},
        {"diff -7", {kTargetUs + 7}, {"comp -1/1000000"}},
        {"diff 3", {kTargetUs - 3}, {}},
        {"average truncates", {kTargetUs - 12, kTargetUs - 11}, {"comp 3/1000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain = std::make_shared<test::FakeChainControl>();
        make(0);
        // The levels before the last arrive ahead of the timer event, so they only enter the
        // average and must not cause a call.
        for (std::size_t i = 0; i + 1 < c.levelsUs.size(); ++i) {
            EXPECT_EQ(packetAt(c.levelsUs[i]), Calls{});
        }
        algorithm->onTimerEvent(1000);
        EXPECT_EQ(packetAt(c.levelsUs.back()), c.calls);
    }
}

TEST_F(FullBufferAlgorithmTest, EvaluatesOncePerSecondOfTimerTime) {
    make(0);
    // What counts is a new whole second, not 1000 ms since the last evaluation: 5500 evaluates,
    // and 6000 does so again just 500 ms later.
    const struct {
        unsigned long long elapsedMs;
        bool evaluates;
    } steps[] = {
        {0, false},   {999, false}, {1000, true},  {1000, false}, {1999, false},
        {2000, true}, {5500, true}, {5999, false}, {6000, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.elapsedMs);
        algorithm->onTimerEvent(step.elapsedMs);
        // A level of 5 s is 50 % of the buffer, where each evaluation raises the rate by one step
        // and so makes exactly one call.
        EXPECT_EQ(packetAt(5000000).size(), step.evaluates ? 1u : 0u);
    }
}

TEST_F(FullBufferAlgorithmTest, RateClimbsToItsCeilingAndFallsBackInDoubleSteps) {
    make(0);
    // 50 steps of 0.00025 in doubles end just above 0.0125: the 51st
    // evaluation below 90 % corrects the level instead.
    for (int i = 1; i <= 50; ++i) {
        ASSERT_EQ(evaluateAt(5000000).size(), 1u) << i;
    }
    EXPECT_EQ(chain->ratios.size(), 50u);
    EXPECT_DOUBLE_EQ(chain->ratios.back(), 1.0125);
    EXPECT_EQ(evaluateAt(5000000), Calls{"comp 500/1000000"});
    EXPECT_EQ(log.count("average compensation --> x1.0125 stretch", Poco::Message::PRIO_INFORMATION), 1) << log.dump();

    // Between 95 and 99 % the rate falls while above 0.005, which in doubles
    // stops at 0.00475.
    chain->ratios.clear();
    int descent = 0;
    Calls calls;
    while ((calls = evaluateAt(9700000)) != Calls{"comp 500/1000000"}) {
        // Bounds the loop in case the level correction does not come.
        ASSERT_LT(++descent, 40);
    }
    // From 0.0125 down to 0.00475 is 0.00775, which is 31 steps of 0.00025.
    EXPECT_EQ(descent, 31);
    EXPECT_NEAR(chain->ratios.back(), 1.00475, 1e-12);

    // Above 99 % it falls to nothing, then the rate is held at exactly 0.
    int toZero = 0;
    while ((calls = evaluateAt(9950000)) != Calls{"rate 0 0.00000"}) {
        ASSERT_LT(++toZero, 25);
    }
    // From 0.00475 it takes 19 steps to reach 0. The evaluation that reports rate 0 is not
    // counted, which leaves 18, or more if rounding leaves a small remainder.
    EXPECT_GE(toZero, 18);
    EXPECT_EQ(log.count("average compensation disabled", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_EQ(evaluateAt(9950000), Calls{"comp -500/1000000"});
    // The climb starts again from exactly 0, with no remainder of the earlier steps in the ratio.
    EXPECT_EQ(evaluateAt(8000000), Calls{"rate 1 1.00025"});
}

TEST_F(FullBufferAlgorithmTest, WithoutTimerEventsNothingIsEvaluated) {
    make(0);
    // The levels stay below 1 s, under 10 % of the buffer, where any evaluation would raise the
    // rate and be noticed.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(packetAt(i * 1000), Calls{});
    }
}

TEST_F(FullBufferAlgorithmTest, BindsOnlyOnce) {
    make(0);
    try {
        // make() has already bound the algorithm, so this second bind must throw even though the
        // chain is a different one.
        algorithm->bindChain(std::make_shared<test::FakeChainControl>());
        FAIL() << "no exception";
    } catch (const InvalidStateException& e) {
        EXPECT_STREQ(e.what(), "algorithm is already bound to a chain");
    }
}

} // namespace
} // namespace vela
