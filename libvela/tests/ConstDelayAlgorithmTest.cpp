// ctest-labels: portable
#include "audio/ConstDelayAlgorithm.h"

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

// Runs the algorithm on a fake chain that takes its size and level from the test and records the
// calls made on it as text, such as "comp 13/1000" or "mask 1". A test calls make() first and then
// evaluate() once per simulated second.
class ConstDelayAlgorithmTest : public ::testing::Test {
protected:
    /// Target 1000 ms, maximum drift 200 ms, on a 1400 ms chain.
    void make() {
        // The smallest size that binding accepts for these settings: 1000 + 2 * 200 ms.
        chain->sizeUs = 1400000;
        algorithm = std::make_shared<ConstDelayAlgorithm>(1000, 200);
        algorithm->bindChain(chain);
        // Throws away the "mask 0" recorded by binding, so that later results hold new calls
        // alone.
        chain->take();
    }
    Calls packetAt(long long levelMs) {
        chain->levelUs = levelMs * 1000;
        algorithm->onPacketWritten();
        return chain->take();
    }
    /// Packets at `levelsMs`, the last one a millisecond after the next second.
    Calls evaluate(const std::vector<long long>& levelsMs) {
        // Levels before the last one feed the average and must cause no call. The list needs at
        // least one level, as back() is read below.
        for (std::size_t i = 0; i + 1 < levelsMs.size(); ++i) {
            EXPECT_EQ(packetAt(levelsMs[i]), Calls{});
        }
        // At exactly a full second no evaluation is due yet, hence the extra millisecond. The
        // timer event moves the time on, and the packet after it brings the calls.
        seconds += 1;
        algorithm->onTimerEvent(seconds * 1000 + 1);
        return packetAt(levelsMs.back());
    }

    // Declared first, so it is built before the algorithm and destroyed after it.
    test::LogCapture log;
    std::shared_ptr<test::FakeChainControl> chain = std::make_shared<test::FakeChainControl>();
    std::shared_ptr<ConstDelayAlgorithm> algorithm;
    // Simulated time of the current algorithm; it goes back to 0 whenever a new one is made.
    unsigned long long seconds = 0;
};

TEST_F(ConstDelayAlgorithmTest, ChainMustHoldTargetPlusTwiceTheDrift) {
    const struct {
        long long sizeMs;
        bool accepted;
    } cases[] = {{1400, true}, {1399, false}, {5000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizeMs);
        auto fake = std::make_shared<test::FakeChainControl>();
        fake->sizeUs = c.sizeMs * 1000;
        ConstDelayAlgorithm constDelay(1000, 200);
        if (c.accepted) {
            constDelay.bindChain(fake);
            EXPECT_EQ(fake->take(), Calls{"mask 0"}); // muted until in sync
        } else {
            // Caught by hand instead of with EXPECT_THROW, as the message is checked too.
            try {
                constDelay.bindChain(fake);
                ADD_FAILURE() << "no exception";
            } catch (const InvalidStateException& e) {
                EXPECT_STREQ(e.what(), "chain buffers are too small (need >th+2*delta)");
            }
            // A refused chain must be left untouched, without even the initial mute.
            EXPECT_TRUE(fake->calls.empty());
        }
    }
}

// Drift is the target minus the average level. Levels 1000 and 920 average 960, so the drift is 40
// and the step 40/4 = 10. In sync, 1000 and 986 give drift 7 and 7/2 = 3. The step uses the sync
// state from before the evaluation: at drift 200 it is still limited to 3, and then sync is lost.
// Levels 998 and 999 round to 999, so drift 1 gives 0, where rounding down would give 1.
TEST_F(ConstDelayAlgorithmTest, StepsFollowTheDriftAndTheSyncState) {
    const struct {
        const char* name;
        std::vector<std::vector<long long>> evaluations; // levels per second
        Calls lastCalls;
    } cases[] = {
        {"out of sync: drift/4, sync gained", {{1000, 920}}, {"comp 10/1000", "mask 1"}},
        {"out of sync: limited to 13", {{1000, 400}}, {"comp 13/1000"}},
        {"out of sync: limited to -13", {{1300}}, {"comp -13/1000"}},
        {"out of sync: truncates towards zero", {{1000, 1100}}, {"comp -12/1000", "mask 1"}},
        {"in sync: drift/2", {{1000}, {1000, 992}}, {"comp 2/1000"}},
        {"in sync: drift 7", {{1000}, {1000, 986}}, {"comp 3/1000"}},
        {"in sync: limited to 3", {{1000}, {1000, 984}}, {"comp 3/1000"}},
        {"in sync: limited to -3", {{1000}, {1016}}, {"comp -3/1000"}},
        {"lost sync at max drift", {{1000}, {1000, 600}}, {"comp 3/1000", "mask 0"}},
        {"average rounds half up", {{1000}, {998, 999}}, {"comp 0/1000"}},
        {"gate ignores packets before the target", {{500, 900, 1000, 900}}, {"comp 12/1000", "mask 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own chain, clock and algorithm, or the sync state of the previous
        // case would carry over.
        chain = std::make_shared<test::FakeChainControl>();
        seconds = 0;
        make();
        Calls calls;
        for (const auto& levels : c.evaluations) {
            // Keeps the calls of the last evaluation; the earlier ones just bring the algorithm
            // into sync.
            calls = evaluate(levels);
        }
        EXPECT_EQ(calls, c.lastCalls);
    }
}

// The sign shows the direction: a level of 1250 is 250 above the target and is logged as -250.
TEST_F(ConstDelayAlgorithmTest, SyncChangesAreLogged) {
    make();
    evaluate({1000});
    evaluate({1250});
    EXPECT_EQ(log.count("(re)gained sync. drift=+0 (max=200) ms", Poco::Message::PRIO_INFORMATION), 1) << log.dump();
    EXPECT_EQ(log.count("lost sync. drift=-250 (max=200) ms", Poco::Message::PRIO_INFORMATION), 1) << log.dump();
}

// The jump from 2001 to 4500 passes several full seconds but yields one evaluation, and 5000 is
// again exactly on the second.
TEST_F(ConstDelayAlgorithmTest, EvaluatesOnlyAfterTheSecondHasPassed) {
    make();
    const struct {
        unsigned long long elapsedMs;
        bool evaluates;
    } steps[] = {{1000, false}, {1001, true}, {2000, false}, {2001, true}, {4500, true}, {5000, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.elapsedMs);
        algorithm->onTimerEvent(step.elapsedMs);
        // An evaluation records a "comp" call even for a zero step, so an empty list means that
        // none took place.
        EXPECT_EQ(!packetAt(1000).empty(), step.evaluates);
    }
}

// packetAt() has emptied the record, so a call found here could come from onDrain() alone.
TEST_F(ConstDelayAlgorithmTest, DrainDoesNothing) {
    make();
    packetAt(1000);
    algorithm->onDrain();
    EXPECT_TRUE(chain->calls.empty());
}

} // namespace
} // namespace vela
