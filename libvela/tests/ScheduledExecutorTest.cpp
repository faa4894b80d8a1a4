// ctest-labels: threads
// ctest-batch
#include "Eventually.h"
#include "Exception.h"
#include "Executors.h"
#include "LogCapture.h"
#include "ScheduledExecutor.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using vela::ScheduledExecutor;
using vela::TaskHandle;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

using vela::test::eventually;

Ms msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<Ms>(Clock::now() - t0);
}

// Start times of the runs of a task.
class RunLog {
public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(Clock::now());
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
    std::size_t count() const { return times().size(); }
    std::size_t countBefore(Clock::time_point end) const {
        const auto t = times();
        return std::count_if(t.begin(), t.end(), [&](Clock::time_point s) { return s < end; });
    }

private:
    mutable std::mutex mutex;
    std::vector<Clock::time_point> starts;
};

// Counts how many runs of a task overlap.
class OverlapProbe {
public:
    void enter() {
        const int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
    int maxConcurrent() const { return maxInside; }

private:
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
};

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

std::string stats(ScheduledExecutor& executor) {
    std::ostringstream out;
    executor.dumpStats(out);
    return out.str();
}

TEST(ScheduledExecutorTest, PeriodicWithoutInitialDelayRunsAtOnceThenOnTheGrid) {
    RunLog runs;
    ScheduledExecutor executor(1, 2, "grid");
    const auto t0 = Clock::now();
    const TaskHandle handle = executor.schedulePeriodic([&] { runs.record(); }, 0, 100, "tick");
    EXPECT_FALSE(handle.invalid);
    std::this_thread::sleep_for(2s);
    executor.cancelTask(handle, true);

    const auto times = runs.times();
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.front() - t0, 200ms);
    // 20 grid points in 2 s; never more than one run per grid point.
    const std::size_t inWindow = runs.countBefore(t0 + 2s);
    EXPECT_GE(inWindow, 15u);
    EXPECT_LE(inWindow, 21u);
}

// The timer must wake for the grid point itself: if each pass's lateness
// carried over into the next wake, runs would slide ever later behind the
// grid (and then drop a period) instead of staying just after their points.
// Sliding shows as a lateness that grows from run to run and falls back only
// where it wraps past a period; on the grid each run's lateness is its own
// wake-up's, which falls below the last one about every other run. Counting
// the falls judges the timer, not how late a busy machine wakes threads.
TEST(ScheduledExecutorTest, PeriodicRunsDoNotDriftBehindTheGrid) {
    constexpr Ms kPeriod{8};
    RunLog runs;
    ScheduledExecutor executor(1, 1, "drift");
    const auto t0 = Clock::now();
    const TaskHandle handle = executor.schedulePeriodic([&] { runs.record(); }, 0, kPeriod.count(), "tick");
    // Some 190 runs in 1.5 s; beside a busy loop per core, 74.
    EXPECT_TRUE(eventually([&] { return runs.count() > 150; }, 10s));
    executor.cancelTask(handle, true);

    const auto times = runs.times();
    ASSERT_GT(times.size(), 150u);
    std::size_t falls = 0;
    for (std::size_t k = 1; k < times.size(); ++k) {
        falls += (times[k] - t0) % kPeriod < (times[k - 1] - t0) % kPeriod ? 1 : 0;
    }
    EXPECT_GT(falls, times.size() / 4) << "of " << times.size() << " runs";
}

TEST(ScheduledExecutorTest, PeriodicWithInitialDelayFirstRunsAfterDelayPlusPeriod) {
    RunLog runs;
    ScheduledExecutor executor(1, 1, "delayed");
    const auto t0 = Clock::now();
    executor.schedulePeriodic([&] { runs.record(); }, 1000, 1000, "tick");
    ASSERT_TRUE(eventually([&] { return runs.count() > 0; }, 3000ms));
    const auto first = runs.times().front() - t0;
    EXPECT_GE(first, 1995ms);
    EXPECT_LT(first, 2600ms);
}

// Each run wakes the timer while the task is RUNNING; that pass must still
// bring the timer back at the next grid point.
TEST(ScheduledExecutorTest, TimerPassDuringARunKeepsTheSchedule) {
    RunLog runs;
    ScheduledExecutor executor(1, 2, "wake");
    const auto t0 = Clock::now();
    executor.schedulePeriodic(
        [&] {
            runs.record();
            executor.enqueue([] {}, "wake-timer");
            std::this_thread::sleep_for(20ms);
        },
        0, 100, "tick");
    std::this_thread::sleep_for(1000ms);
    executor.cancelAll(true);
    EXPECT_GE(runs.countBefore(t0 + 1000ms), 7u);
}

// Nothing else wakes the timer here: an overrunning run must bring the next
// pass itself.
TEST(ScheduledExecutorTest, TaskLongerThanItsPeriodNeverOverlapsItself) {
    OverlapProbe probe;
    RunLog runs;
    ScheduledExecutor executor(3, 3, "overlap");
    const auto t0 = Clock::now();
    executor.schedulePeriodic(
        [&] {
            probe.enter();
            runs.record();
            std::this_thread::sleep_for(250ms);
            probe.leave();
        },
        0, 100, "slow");
    std::this_thread::sleep_for(1300ms);
    executor.cancelAll(true);

    EXPECT_EQ(probe.maxConcurrent(), 1);
    // Back to back at best: about every 250 ms, never in a burst.
    const std::size_t inWindow = runs.countBefore(t0 + 1300ms);
    EXPECT_GE(inWindow, 3u);
    EXPECT_LE(inWindow, 6u);
}

TEST(ScheduledExecutorTest, MissedPeriodsAreSkippedNotMadeUp) {
    RunLog runs;
    ScheduledExecutor executor(2, 2, "skip");
    const auto t0 = Clock::now();
    executor.schedulePeriodic(
        [&] {
            runs.record();
            if (runs.count() == 1) {
                std::this_thread::sleep_for(600ms); // misses 11 grid points
            }
        },
        0, 50, "once-slow");
    std::this_thread::sleep_for(1000ms);
    executor.cancelAll(true);

    // Skipping: the first run, one on return, then the grid points after
    // 600 ms: about 10. Making up the missed points would give over 20.
    const std::size_t inWindow = runs.countBefore(t0 + 1000ms);
    EXPECT_GE(inWindow, 5u);
    EXPECT_LE(inWindow, 13u);
}

TEST(ScheduledExecutorTest, NonPositivePeriodRunsBackToBackWithoutStarvingOthers) {
    std::atomic<int> spins{0};
    std::atomic<bool> other{false};
    ScheduledExecutor executor(1, 1, "spin");
    const TaskHandle handle = executor.schedulePeriodic([&] { ++spins; }, 0, 0, "spin");
    ASSERT_TRUE(eventually([&] { return spins > 20; }, 2000ms));
    executor.enqueue([&] { other = true; }, "other");
    EXPECT_TRUE(eventually([&] { return other.load(); }, 2000ms));
    executor.cancelTask(handle, true);
    const int after = spins;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(spins, after);
}

// A ready task that waits for a busy worker is picked by the next worker to
// finish: meanwhile the timer sleeps instead of spinning on a due time that
// has passed.
TEST(ScheduledExecutorTest, ReadyTaskWaitingForABusyWorkerLeavesTheTimerAsleep) {
    for (const bool periodic : {false, true}) {
        SCOPED_TRACE(periodic ? "periodic" : "once");
        std::atomic<bool> busy{false};
        std::atomic<int> queuedRuns{0};
        ScheduledExecutor executor(1, 1, "busy");
        executor.enqueue(
            [&] {
                busy = true;
                std::this_thread::sleep_for(800ms);
            },
            "busy");
        ASSERT_TRUE(eventually([&] { return busy.load(); }, 2000ms));
        if (periodic) {
            executor.schedulePeriodic([&] { ++queuedRuns; }, 0, 10, "queued");
        } else {
            executor.enqueue([&] { ++queuedRuns; }, "queued");
        }
        const double cpuBefore = processCpuMs();
        std::this_thread::sleep_for(500ms);
        const double cpuMs = processCpuMs() - cpuBefore;
        EXPECT_EQ(queuedRuns, 0);
        EXPECT_LT(cpuMs, 150.0); // a spinning timer burns about 500 ms here
        EXPECT_TRUE(eventually([&] { return queuedRuns > 0; }, 2000ms));
        executor.cancelAll(true);
    }
}

TEST(ScheduledExecutorTest, WaitingCancelReturnsAfterTheRunningRunEnds) {
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    ScheduledExecutor executor(2, 2, "cancel");
    const TaskHandle handle = executor.schedulePeriodic(
        [&] {
            ++runs;
            std::this_thread::sleep_for(300ms);
            finished = true;
        },
        0, 50, "slow");
    ASSERT_TRUE(eventually([&] { return runs > 0; }, 2000ms));
    executor.cancelTask(handle, true);
    EXPECT_TRUE(finished);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs, 1);
}

TEST(ScheduledExecutorTest, CancelledWaitingTaskNeverRuns) {
    std::atomic<bool> ran{false};
    ScheduledExecutor executor(1, 1, "cancel");
    const TaskHandle once = executor.schedule([&] { ran = true; }, 200, "once");
    const TaskHandle periodic = executor.schedulePeriodic([&] { ran = true; }, 100, 100, "periodic");
    const auto t0 = Clock::now();
    executor.cancelTask(once, true);
    executor.cancelTask(periodic, true);
    EXPECT_LT(msSince(t0), 100ms);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(ran);
}

TEST(ScheduledExecutorTest, WaitingCancelAllReturnsWhenEveryTaskIsGone) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> laterRan{false};
    ScheduledExecutor executor(2, 2, "cancelall");
    executor.enqueue(
        [&] {
            started = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
        },
        "slow");
    executor.schedule([&] { laterRan = true; }, 150, "later");
    ASSERT_TRUE(eventually([&] { return started.load(); }, 2000ms));
    executor.cancelAll(true);
    EXPECT_TRUE(finished);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(laterRan);
}

TEST(ScheduledExecutorTest, HandlesMatchOnlyTheirOwnExecutorsTask) {
    std::atomic<bool> ran{false};
    ScheduledExecutor first(1, 1, "first");
    ScheduledExecutor second(1, 1, "second");
    ScheduledExecutor stopped(1, 1, "stopped");
    stopped.shutdown(true);
    const TaskHandle mine = second.schedule([&] { ran = true; }, 100, "mine");
    const TaskHandle foreign = first.schedule([] {}, 100, "foreign");
    const TaskHandle invalid = stopped.schedule([] {}, 100, "invalid");
    ASSERT_EQ(foreign.id, mine.id); // same number, other executor

    second.cancelTask(foreign, true);
    second.cancelTask(invalid, true);
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 2000ms));
}

TEST(ScheduledExecutorTest, StoppedExecutorAcceptsNoWork) {
    std::atomic<bool> ran{false};
    ScheduledExecutor executor(1, 2, "stopped");
    executor.shutdown(true);
    EXPECT_EQ(executor.getActiveWorkers(), 0);

    const TaskHandle handles[] = {
        executor.schedule([&] { ran = true; }, 0, "once"),
        executor.schedulePeriodic([&] { ran = true; }, 0, 10, "periodic"),
    };
    for (const TaskHandle& h : handles) {
        EXPECT_TRUE(h.invalid);
        EXPECT_EQ(h.id, 0u);
        EXPECT_EQ(h.executor, nullptr);
        executor.cancelTask(h, true);
    }
    executor.enqueue([&] { ran = true; }, "queued");
    executor.shutdown(true); // a second shutdown does nothing
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ran);
}

// Callers may give no name: such a task runs like any other, and a stop it
// holds still lists it.
TEST(ScheduledExecutorTest, TasksWithoutANameRunUnderALabel) {
    // Before the executor, whose end waits for a task that a failure left.
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    ScheduledExecutor executor(1, 2, "labels");
    using Submit = std::function<TaskHandle(const std::function<void()>&)>;
    const Submit submissions[] = {
        [&](const std::function<void()>& fn) {
            executor.enqueue(fn, "");
            return TaskHandle();
        },
        [&](const std::function<void()>& fn) { return executor.schedule(fn, 0, ""); },
        [&](const std::function<void()>& fn) { return executor.schedulePeriodic(fn, 0, 60000, ""); },
    };
    for (const auto& submit : submissions) {
        running = false;
        release = false;
        const TaskHandle handle = submit([&] {
            running = true;
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
        });
        const bool started = eventually([&] { return running.load(); }, 2000ms);
        if (!started) {
            release = true; // a task that starts late then ends at once
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(vela::Executors::runningTasks(), std::vector<std::string>{"executor.labels: unnamed"});
        release = true;
        executor.cancelTask(handle, true);
        ASSERT_TRUE(eventually([] { return vela::Executors::runningTasks().empty(); }, 2000ms));
    }
}

TEST(ScheduledExecutorTest, TaskFailuresAreDroppedSilently) {
    vela::test::LogCapture log;
    std::atomic<int> throws{0};
    std::atomic<bool> after{false};
    ScheduledExecutor executor(1, 1, "failing");
    executor.enqueue(std::function<void()>(), "empty");
    executor.schedulePeriodic(
        [&] {
            ++throws;
            throw std::runtime_error("task failed");
        },
        0, 20, "thrower");
    executor.enqueue([&] { after = true; }, "after");
    EXPECT_TRUE(eventually([&] { return after && throws >= 3; }, 3000ms));
    executor.cancelAll(true);
    EXPECT_TRUE(log.texts("executor.failing").empty()) << log.dump();
}

TEST(ScheduledExecutorTest, CoreWorkersStartWithTheExecutorOthersOnDemand) {
    ScheduledExecutor core(2, 3, "core");
    EXPECT_EQ(core.getActiveWorkers(), 2);

    std::atomic<bool> ran{false};
    ScheduledExecutor lazy(0, 2, "lazy");
    EXPECT_EQ(lazy.getActiveWorkers(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lazy.getActiveWorkers(), 0);
    lazy.enqueue([&] { ran = true; }, "first");
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 2000ms));
    EXPECT_EQ(lazy.getActiveWorkers(), 1);
}

TEST(ScheduledExecutorTest, OnDemandWorkerRetiresAfterTheTimeoutAndStartsAgain) {
    std::atomic<int> runs{0};
    ScheduledExecutor executor(0, 1, "retire");
    executor.setWorkerTimeout(1000);
    executor.enqueue([&] { ++runs; }, "first");
    ASSERT_TRUE(eventually([&] { return runs == 1; }, 2000ms));
    const auto ranAt = Clock::now();

    std::this_thread::sleep_until(ranAt + 800ms);
    EXPECT_EQ(executor.getActiveWorkers(), 1);
    EXPECT_TRUE(eventually([&] { return executor.getActiveWorkers() == 0; }, 2200ms));
    EXPECT_LT(msSince(ranAt), 3000ms);

    executor.enqueue([&] { ++runs; }, "second");
    ASSERT_TRUE(eventually([&] { return runs == 2; }, 2000ms));
    EXPECT_EQ(stats(executor).rfind("00: starts=2 runs/wakes=2/", 0), 0u) << stats(executor);
}

TEST(ScheduledExecutorTest, WorkerTimeoutBelowOneSecondIsIgnored) {
    std::atomic<bool> ran{false};
    ScheduledExecutor executor(0, 1, "timeout");
    executor.setWorkerTimeout(999); // keeps 10 s
    executor.enqueue([&] { ran = true; }, "first");
    ASSERT_TRUE(eventually([&] { return ran.load(); }, 2000ms));
    // With 999 ms it would have retired within 1.5 s.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(executor.getActiveWorkers(), 1);
}

TEST(ScheduledExecutorTest, DumpStatsPrintsOneLinePerSlot) {
    ScheduledExecutor fresh(0, 2, "fresh");
    EXPECT_EQ(stats(fresh), "00: starts=0 runs/wakes=0/0 (0.0)\n"
                            "01: starts=0 runs/wakes=0/0 (0.0)\n");

    ScheduledExecutor executor(1, 1, "stats");
    // The core worker counts its start and goes idle in one locked step.
    ASSERT_TRUE(eventually([&] { return stats(executor).find("starts=1") != std::string::npos; }, 2000ms));
    executor.enqueue([] {}, "one");
    ASSERT_TRUE(eventually([&] { return stats(executor).find("1/1") != std::string::npos; }, 2000ms));
    EXPECT_EQ(stats(executor), "00: starts=1 runs/wakes=1/1 (100.0)\n");

    executor.clearStats();
    EXPECT_EQ(stats(executor), "00: starts=0 runs/wakes=0/0 (0.0)\n");
}

TEST(ScheduledExecutorTest, WaitingShutdownFromOwnTaskLogsAnErrorAndGoesOn) {
    struct Case {
        const char* name;
        const char* logger;
    };
    for (const Case& c : {Case{"self", "executor.self"}, Case{"", "executor"}}) {
        SCOPED_TRACE(c.logger);
        vela::test::LogCapture log;
        std::atomic<bool> returned{false};
        {
            ScheduledExecutor executor(2, 2, c.name);
            executor.enqueue(
                [&] {
                    executor.shutdown(true);
                    returned = true;
                },
                "stopper");
            ASSERT_TRUE(eventually([&] { return returned.load(); }, 3000ms));
        } // joins the worker that could not join itself
        int errors = 0;
        for (const auto& r : log.records()) {
            EXPECT_NE(r.priority, Poco::Message::PRIO_FATAL) << r.text;
            if (r.logger == c.logger && r.priority == Poco::Message::PRIO_ERROR) {
                ++errors;
            }
        }
        EXPECT_EQ(errors, 1) << log.dump();
    }
}

// A non-waiting shutdown must not let the destructor free what a running
// worker still uses (the sanitizers report it otherwise).
TEST(ScheduledExecutorTest, DestroyAfterNonWaitingShutdownJoinsRunningWorkers) {
    struct Case {
        int coreWorkers;
        int maxWorkers;
    };
    for (const Case& c : {Case{1, 1}, Case{0, 2}}) {
        SCOPED_TRACE(c.coreWorkers);
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        auto executor = std::make_unique<ScheduledExecutor>(c.coreWorkers, c.maxWorkers, "nowait");
        executor->enqueue(
            [&] {
                started = true;
                std::this_thread::sleep_for(200ms);
                finished = true;
            },
            "slow");
        ASSERT_TRUE(eventually([&] { return started.load(); }, 2000ms));
        executor->shutdown(false);
        executor.reset();
        EXPECT_TRUE(finished);
    }
}

// On a stopped executor the timer removes nothing: waiting cancellations end
// with the run instead.
class StoppedWhileRunningTest : public ::testing::Test {
protected:
    void SetUp() override {
        running = executor.schedule(
            [this] {
                started = true;
                std::this_thread::sleep_for(300ms);
                finished = true;
            },
            0, "slow");
        waiting = executor.schedule([this] { waitingRan = true; }, 60000, "waiting");
        ASSERT_TRUE(eventually([this] { return started.load(); }, 2000ms));
        executor.shutdown(false);
    }

    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> waitingRan{false};
    ScheduledExecutor executor{2, 2, "stopping"};
    TaskHandle running;
    TaskHandle waiting;
};

TEST_F(StoppedWhileRunningTest, WaitingCancelTaskReturns) {
    const auto t0 = Clock::now();
    executor.cancelTask(waiting, true);
    EXPECT_LT(msSince(t0), 100ms);
    EXPECT_FALSE(finished);
    executor.cancelTask(running, true);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(waitingRan);
}

TEST_F(StoppedWhileRunningTest, WaitingCancelAllReturns) {
    executor.cancelAll(true);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(waitingRan);
}

// The timer thread ends with the last executor and starts with the next, also
// when executors come and go on several threads at once.
TEST(ScheduledExecutorTest, TimerRestartsForExecutorsAfterTheLast) {
    std::atomic<int> failures{0};
    const auto cycle = [&failures](const std::string& name) {
        for (int i = 0; i < 15; ++i) {
            std::atomic<bool> ran{false};
            ScheduledExecutor executor(0, 1, name);
            executor.schedule([&] { ran = true; }, i % 2, "run");
            if (!eventually([&] { return ran.load(); }, 2000ms)) {
                ++failures;
            }
        }
    };
    cycle("alone");
    std::thread other(cycle, "other");
    cycle("main");
    other.join();
    EXPECT_EQ(failures, 0);
}

// Calls its action when destroyed: stands for a closure's capture whose last
// owner is the executor, such as a source whose destructor queues its close.
class OnDestroy {
public:
    explicit OnDestroy(std::function<void()> action) : action(std::move(action)) {}
    ~OnDestroy() { action(); }

private:
    std::function<void()> action;
};

// A finished task's closure is destroyed by its worker, a cancelled one's by
// the timer pass that removes it, each promptly and with no executor lock
// held: what it owns may queue work on any executor or end one.
TEST(ScheduledExecutorTest, AReleasedClosureMayUseExecutors) {
    struct Case {
        const char* name;
        bool cancelled;
        bool endsAnExecutor;
    };
    for (const Case& c :
         {Case{"finished, enqueues", false, false}, Case{"cancelled, enqueues", true, false},
          Case{"finished, ends an executor", false, true}, Case{"cancelled, ends an executor", true, true}}) {
        SCOPED_TRACE(c.name);
        ScheduledExecutor executor(1, 2, "releasing");
        auto other = std::make_shared<ScheduledExecutor>(1, 1, "other");
        std::atomic<bool> followUpRan{false};
        std::atomic<bool> released{false};
        // Ending an executor: the closure is the last owner of `other`.
        std::shared_ptr<ScheduledExecutor> ownedExecutor = c.endsAnExecutor ? other : nullptr;
        auto owned = std::make_shared<OnDestroy>([&, c, kept = std::move(ownedExecutor), target = other.get()] {
            if (c.endsAnExecutor) {
                released = true;
                return;
            }
            target->enqueue([&] { followUpRan = true; }, "follow-up");
            executor.enqueue([&] { released = true; }, "same executor");
        });
        if (c.endsAnExecutor) {
            other.reset();
        }
        const TaskHandle handle = executor.schedule([owned] {}, c.cancelled ? 60000 : 0, "owner");
        owned.reset();
        if (c.cancelled) {
            executor.cancelTask(handle, false);
        }
        ASSERT_TRUE(eventually([&] { return released.load(); }, 3000ms));
        if (!c.endsAnExecutor) {
            EXPECT_TRUE(eventually([&] { return followUpRan.load(); }, 3000ms));
        }
        // The shared timer still serves every executor.
        std::atomic<bool> later{false};
        executor.schedule([&] { later = true; }, 10, "later");
        EXPECT_TRUE(eventually([&] { return later.load(); }, 3000ms));
    }
}

TEST(ScheduledExecutorTest, InvalidWorkerCountsThrow) {
    struct Case {
        int coreWorkers;
        int maxWorkers;
    };
    for (const Case& c : {Case{-1, 1}, Case{0, 0}, Case{1, 0}, Case{3, 2}}) {
        SCOPED_TRACE(testing::Message() << c.coreWorkers << "/" << c.maxWorkers);
        EXPECT_THROW(ScheduledExecutor(c.coreWorkers, c.maxWorkers, "bad"), vela::InvalidArgumentsException);
    }
    ScheduledExecutor smallest(0, 1, "smallest");
    EXPECT_EQ(stats(smallest), "00: starts=0 runs/wakes=0/0 (0.0)\n");
}

} // namespace
