// ctest-labels: threads
#include "engine/SourceManager.h"

#include "engine/FakeEngineClock.h"
#include "engine/RecordingEngine.h"
#include "engine/ScriptedSource.h"
#include "engine/SourceManagerTestPeer.h"

#include "Eventually.h"
#include "Exception.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::FakeEngineClock;
using sonarc::test::RecordingEngine;
using sonarc::test::ScriptedSource;
using vela::test::eventually;
using S = AudioSourceState;

// Drives SourceManager through its life with scripted sources, a recording engine and a fake
// clock. The peer reads and seeds the two lists the manager works on, the wanted holders and the
// out list, and can stop its timers so that passes come only from what a test triggers. Tests that
// go through setSource let a real pass run and poll for its effect; tests that seed holders
// through the peer check one call by itself. The last tests destroy the manager and check what
// becomes of the sources, including those that outlive it.
std::shared_ptr<ScriptedSource> sourceIn(const std::string& name, AudioSourceState state) {
    auto source = std::make_shared<ScriptedSource>(name);
    source->forceState(state);
    return source;
}

class SourceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<SourceManager>(engine);
        peer = std::make_unique<SourceManagerTestPeer>(*manager);
    }
    void TearDown() override {
        // Scenes built here have no real tracks: close what would otherwise
        // wait for its stop.
        if (manager) {
            // Both lists matter: a replaced source sits only in the out list, yet destruction
            // would wait for it just the same. Tests that destroyed the manager themselves skip
            // this loop.
            for (const auto& list : {peer->holdersCopy(), peer->outListCopy()}) {
                for (const auto& holder : list) {
                    holder->source->close();
                }
            }
        }
        // The peer was built on *manager, so it goes before the object it looks into.
        peer.reset();
        manager.reset();
    }

    // A pass is counted by a line it logs, so changing that log text breaks every test that waits
    // on this number.
    int passes() const { return log.count("looking up FG/BG current and ready..."); }

    // Members are destroyed in reverse order, so the clock and the log capture declared here
    // outlive the manager, whose destructor still logs.
    FakeEngineClock clock;
    vela::test::LogCapture log;
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    std::unique_ptr<SourceManager> manager;
    std::unique_ptr<SourceManagerTestPeer> peer;
};

TEST_F(SourceManagerTest, ReplacingMovesTheOldHolderOutForFifteenSeconds) {
    const auto first = sourceIn("first", S::RUNNING);
    manager->setSource(first, "MAIN", 300, BG, false);
    const auto second = sourceIn("second", S::CLOSED);
    // Same name, priority and layer as the first call: the priority is already held, so this
    // replaces instead of adding a second holder.
    manager->setSource(second, "MAIN", 300, BG, false);

    EXPECT_EQ(log.count("setting MAIN(300) with 'src.first'", Poco::Message::PRIO_INFORMATION), 1) << log.dump();
    EXPECT_EQ(log.count("replacing MAIN(300) with 'src.second'", Poco::Message::PRIO_INFORMATION), 1);
    const auto holders = peer->holdersCopy();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0]->source, second);
    const auto out = peer->outListCopy();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->source, first);
    // Exact equality works because nothing in this test advances the fake clock between the
    // replacement and this check.
    EXPECT_EQ(out[0]->expiry, FakeEngineClock::now() + 15s);
    // The largest time point means no deadline: a wanted holder does not run out, only one moved
    // to the out list does.
    EXPECT_EQ(holders[0]->expiry, EngineTimePoint::max());

    EXPECT_TRUE(eventually([&] { return second->getState() == S::OPENING; }, 2s)) << "a pass opens the new one";
    // The timers still run in this test. Three calls at 100 ms take roughly 300 ms, so the 2 s
    // limit leaves room for a slow machine.
    EXPECT_TRUE(eventually([&] { return first->processCalls() >= 3 && second->processCalls() >= 3; }, 2s))
        << "both are driven every 100 ms, also the one in the out list";
}

TEST_F(SourceManagerTest, BadInputChangesNothing) {
    EXPECT_THROW(manager->setSource(nullptr, "MAIN", 300, BG, false), vela::InvalidArgumentsException);
    EXPECT_EQ(peer->holderCount(), 0u);

    // With the timers running, a pass of their own could be pending and be mistaken for one queued
    // by removeSource. The short sleep lets work already under way finish before the flag is read.
    peer->stopTimers();
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(peer->rescanPending());
    EXPECT_FALSE(manager->removeSource(300));
    EXPECT_FALSE(peer->rescanPending()) << "no pass for nothing removed";

    const auto source = sourceIn("main", S::CLOSED);
    peer->addHolder(source, "MAIN", 300, BG);
    // MAIN(300) is below 1000 and on the right layer, so the duration of 0 is the one thing that
    // makes this call a no-op.
    EXPECT_EQ(manager->disableSourcesBelow(1000, 0, BG), 0);
    EXPECT_EQ(source->open().code, vela::ReturnCode::OK.code) << "not suspended";
    EXPECT_EQ(log.count("disabled for"), 0);
}

TEST_F(SourceManagerTest, RemovingMovesEveryHolderOfThePriorityOutAndQueuesAPass) {
    peer->stopTimers();
    const auto source = sourceIn("main", S::RUNNING);
    // Seeding through the peer queues no pass, as the next assertion confirms, so the pass found
    // pending later comes from removeSource alone.
    peer->addHolder(source, "MAIN", 300, BG);
    ASSERT_FALSE(peer->rescanPending());

    EXPECT_TRUE(manager->removeSource(300));
    EXPECT_TRUE(peer->rescanPending());
    EXPECT_EQ(log.count("moving MAIN(300) to out list", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_EQ(peer->holderCount(), 0u);
    const auto out = peer->outListCopy();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->expiry, FakeEngineClock::now() + 15s);
}

// The limit is strict and bound to one layer. With 300 and BG, MAIN(300) stays usable, 200, 150
// and 100 on BG are suspended, which gives the count of 3, EVENT(100) is spared for being on FG,
// and OLD(50) for being in the out list.
TEST_F(SourceManagerTest, DisablingSuspendsTheLowerHoldersOfOneLayer) {
    peer->stopTimers();
    const struct {
        const char* name;
        int priority;
        int layer;
        bool out;
        bool suspended;
    } holders[] = {
        {"MAIN", 300, BG, false, false},    {"FALLBACK", 200, BG, false, true},
        {"FAILOVER", 150, BG, false, true}, {"FAILOVER_TRACKS", 100, BG, false, true},
        {"EVENT", 100, FG, false, false},   {"OLD", 50, BG, true, false},
    };
    std::vector<std::shared_ptr<ScriptedSource>> sources;
    for (const auto& h : holders) {
        sources.push_back(sourceIn(h.name, S::CLOSED));
        if (h.out) {
            peer->addOutHolder(sources.back(), h.name, h.priority, h.layer, -1, EngineTimePoint::max());
        } else {
            peer->addHolder(sources.back(), h.name, h.priority, h.layer);
        }
    }

    EXPECT_EQ(manager->disableSourcesBelow(300, 10000, BG), 3);
    EXPECT_EQ(log.count("BG source FALLBACK(200) disabled for 10000ms", Poco::Message::PRIO_INFORMATION), 1)
        << log.dump();

    clock.advance(10000ms); // the deadline itself still counts as suspended
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(holders[i].name);
        EXPECT_EQ(sources[i]->open().code,
                  holders[i].suspended ? vela::ReturnCode::E_NOTREADY.code : vela::ReturnCode::OK.code);
    }
    // One millisecond past the deadline, 10001 ms after the call, FALLBACK opens again without
    // anybody re-enabling it.
    clock.advance(1ms);
    EXPECT_EQ(sources[1]->open().code, vela::ReturnCode::OK.code);
}

// Each case also puts a source of priority 900 in the out list. In the first case it is the only
// one RUNNING and the answer is still NONE, so the out list is not considered, however high the
// priority.
TEST_F(SourceManagerTest, TheCurrentSourceIsTheHighestRunningWantedOne) {
    peer->stopTimers();
    const struct {
        const char* title;
        std::vector<std::pair<int, AudioSourceState>> wanted;
        AudioSourceState outState;
        const char* name;
        // Level and size give the expected status: 4000 ms of 8000 ms is 4.0 seconds and 50
        // percent. A size of 0 must yield 0 percent, not a division by zero, while the seconds are
        // still reported.
        std::int64_t levelMs;
        std::int64_t sizeMs;
        double seconds;
        double percent;
    } cases[] = {
        {"nothing runs", {{300, S::READY}, {200, S::CLOSING}}, S::RUNNING, "NONE", 4000, 8000, 0.0, 0.0},
        {"half full", {{200, S::RUNNING}}, S::CLOSED, "P200", 4000, 8000, 4.0, 50.0},
        {"no size to report", {{200, S::RUNNING}}, S::CLOSED, "P200", 4000, 0, 4.0, 0.0},
        {"the higher of two, whatever the layer",
         {{200, S::RUNNING}, {750, S::RUNNING}},
         S::CLOSED,
         "P750",
         1000,
         2000,
         1.0,
         50.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto engineForCase = std::make_shared<RecordingEngine>();
        // TearDown does not reach the managers made in this loop. Closing on stop lets each
        // destructor finish at once instead of waiting for sources that stay open.
        engineForCase->setCloseOnStop(true);
        SourceManager m(engineForCase);
        SourceManagerTestPeer p(m);
        p.stopTimers();
        for (const auto& [priority, state] : c.wanted) {
            auto source = sourceIn("p" + std::to_string(priority), state);
            source->setBufferLevelMs(c.levelMs);
            source->setBufferSizeMs(c.sizeMs);
            source->setActiveResourceUrl("http://host/" + std::to_string(priority));
            engineForCase->adopt(priority, source);
            p.addHolder(source, "P" + std::to_string(priority), priority, priority >= 750 ? FG : BG, priority);
        }
        const auto out = sourceIn("out", c.outState);
        engineForCase->adopt(900, out);
        p.addOutHolder(out, "OUT", 900, BG, 900, EngineTimePoint::max());

        EXPECT_EQ(m.getCurrentSourceName(), c.name);
        const std::string url = m.getCurrentSourceUrl();
        EXPECT_EQ(url, std::string(c.name) == "NONE" ? "" : "http://host/" + std::string(c.name + 1));
        // Starting from -1 shows that getBufferStatus writes both outputs, even when the right
        // answer is 0.
        double seconds = -1.0;
        double percent = -1.0;
        m.getBufferStatus(&seconds, &percent);
        EXPECT_DOUBLE_EQ(seconds, c.seconds);
        EXPECT_DOUBLE_EQ(percent, c.percent);
    }
}

TEST_F(SourceManagerTest, StateChangesBeforeAPassStartsQueueThatOnePass) {
    peer->stopTimers();
    const auto source = sourceIn("main", S::RUNNING);
    manager->setSource(source, "MAIN", 300, BG, false);
    ASSERT_TRUE(eventually([&] { return passes() == 1; }, 2s));
    // Once the first pass is done, this pause proves that no other follows by itself; otherwise
    // the count of 2 below would mean nothing.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(passes(), 1) << log.dump();

    // While the manager is busy, the changes find the next pass still queued.
    peer->whileLocked([&] {
        for (int i = 0; i < 100; ++i) {
            source->flickerClosing();
        }
    });
    EXPECT_TRUE(eventually([&] { return passes() == 2; }, 2s));
    // Time for a surplus third pass to show up. All 100 changes reached the observer, yet they
    // share one pass.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(passes(), 2);
    EXPECT_EQ(log.count("observer called"), 100);
}

TEST_F(SourceManagerTest, TheChangeCallbackRunsOnceOutsideTheLock) {
    peer->stopTimers();
    std::atomic<int> calls{0};
    std::atomic<bool> lockWasFree{false};
    manager->setChangeCallback([&] {
        // The lock result is stored before the counter goes up, so a test thread that sees calls
        // at 1 also sees the final lockWasFree.
        lockWasFree = peer->mutexFree();
        ++calls;
    });
    // Must precede setSource, whose pass does the unmasking that fires the callback.
    peer->setMasked(true);
    manager->setSource(sourceIn("main", S::RUNNING), "MAIN", 300, BG, false);

    ASSERT_TRUE(eventually([&] { return calls == 1; }, 2s)) << log.dump();
    EXPECT_TRUE(lockWasFree);
    EXPECT_EQ(log.count("unmasking current BG: MAIN(300)"), 1);
    manager->rescan();
    EXPECT_TRUE(eventually([&] { return passes() == 2; }, 2s));
    EXPECT_EQ(calls, 1) << "the next pass has nothing to unmask";
}

// A RUNNING source fades for the full 2000 ms even with an empty buffer. A CLOSING one fades for
// what it has buffered, at most 2000 ms: 800 stays 800, 3000 becomes 2000. In the other states the
// source is closed without any engine call.
TEST_F(SourceManagerTest, DestructionFadesOutThePlayingSourcesAndClosesTheRest) {
    const struct {
        AudioSourceState state;
        std::int64_t bufferedMs;
        std::vector<std::string> calls;
        std::string line;
    } cases[] = {
        {S::RUNNING,
         0,
         {"gain 7 to=0 fade=2000 delay=0", "stop 7 after=2000"},
         "source src.s is RUNNING --> fade-out + close"},
        {S::CLOSING,
         800,
         {"gain 7 to=0 fade=800 delay=0", "stop 7 after=800"},
         "source src.s is CLOSING --> fade-out + close"},
        {S::CLOSING,
         3000,
         {"gain 7 to=0 fade=2000 delay=0", "stop 7 after=2000"},
         "source src.s is CLOSING --> fade-out + close"},
        {S::READY, 0, {}, "source src.s is READY --> close"},
        {S::OPENING, 0, {}, "source src.s is OPENING --> close"},
        {S::CLOSED, 0, {}, "source src.s is CLOSED --> close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto recording = std::make_shared<RecordingEngine>();
        recording->setCloseOnStop(true);
        auto m = std::make_unique<SourceManager>(recording);
        SourceManagerTestPeer p(*m);
        p.stopTimers();
        const auto source = sourceIn("s", c.state);
        source->setBufferLevelMs(c.bufferedMs);
        recording->adopt(7, source);
        p.addHolder(source, "S", 300, BG, 7);
        // Drops the lines from construction and setup, so the counts below cover destruction
        // alone.
        log.clear();

        m.reset();
        EXPECT_EQ(recording->calls(), c.calls);
        EXPECT_EQ(source->getState(), S::CLOSED);
        EXPECT_EQ(log.count(c.line, Poco::Message::PRIO_INFORMATION), 1) << log.dump();
        EXPECT_EQ(log.count("all sources are closed"), 1);
        EXPECT_EQ(log.count("sources not closed after"), 0);
    }
}

TEST_F(SourceManagerTest, DestructionClosesWhatTheEngineNeverStopped) {
    peer->stopTimers();
    const auto stuck = sourceIn("stuck", S::RUNNING);
    peer->addHolder(stuck, "STUCK", 300, BG, 5);
    // Real time is measured here, since the destructor's wait does not follow the fake clock; the
    // test therefore takes about ten seconds. The engine is not told to close on stop, so the
    // source stays RUNNING until the manager gives up and closes it.
    const auto started = std::chrono::steady_clock::now();

    manager.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 11s);
    EXPECT_EQ(log.count("ms --> closing them", Poco::Message::PRIO_WARNING), 1) << log.dump();
    EXPECT_EQ(log.count("sources not closed after 10", Poco::Message::PRIO_WARNING), 1);
    EXPECT_EQ(stuck->getState(), S::CLOSED);
    EXPECT_EQ(log.count("all sources are closed"), 1);
}

TEST_F(SourceManagerTest, ASourceThatOutlivesTheManagerNoLongerReachesIt) {
    const auto source = sourceIn("survivor", S::CLOSED);
    manager->setSource(source, "MAIN", 300, BG, false);
    engine->setCloseOnStop(true);
    manager.reset();
    peer.reset();
    EXPECT_EQ(source->open().code, vela::ReturnCode::OK.code);
    // A state change notifies observers; one still pointing at the destroyed manager would be
    // called here.
    source->becomeReady();
    EXPECT_EQ(source->getState(), S::READY);
}

// A replaced source whose stop is still queued on the engine leaves the out
// list before it closes: its close may come after the manager is gone.
TEST_F(SourceManagerTest, AStoppingSourceClosedAfterTheManagerIsGoneDoesNotReachIt) {
    peer->stopTimers();
    const auto replaced = sourceIn("replaced", S::RUNNING);
    manager->setSource(replaced, "MAIN", 300, BG, false);
    manager->setSource(sourceIn("next", S::CLOSED), "MAIN", 300, BG, false);
    ASSERT_EQ(peer->outListCount(), 1u);
    // The copied list shares its holders with the manager, so setting the flag here changes the
    // real one.
    peer->outListCopy()[0]->stopping = true;
    // With the timers stopped, this unrelated source serves to queue a pass. That pass drops the
    // stopping holder although its 15 seconds have not passed and its source is still RUNNING.
    manager->setSource(sourceIn("other", S::CLOSED), "OTHER", 200, BG, false);
    ASSERT_TRUE(eventually([&] { return peer->outListCount() == 0; }, 5s)) << log.dump();

    manager.reset();
    peer.reset();
    // The late close is a state change that must not call back into the manager, even though the
    // source had left both lists before destruction.
    replaced->close();
    EXPECT_EQ(replaced->getState(), S::CLOSED);
}

} // namespace
