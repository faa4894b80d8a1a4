// ctest-labels: threads
#include "common/InOrderJobs.h"

#include "Eventually.h"
#include "Exception.h"
#include "Executors.h"
#include "LogCapture.h"
#include "ScheduledExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::test::eventually;

InOrderJobs jobsOn(vela::ScheduledExecutor& executor) {
    return InOrderJobs([&executor]() -> vela::ScheduledExecutor& { return executor; }, "jobs");
}

/// Records the jobs' order and how many ran at once.
struct Record {
    void ran(int job) {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(job);
        }
        --running;
    }
    std::vector<int> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }

    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
};

// The executor picks its ready tasks in no order and runs three at once; the
// jobs still run one at a time in the order they came, the first one holding
// neither the caller nor the order of the rest.
TEST(InOrderJobsTest, JobsRunOneAtATimeInTheOrderTheyCame) {
    vela::ScheduledExecutor executor(0, 3, "jobs");
    InOrderJobs jobs = jobsOn(executor);
    Record record;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    jobs.add(
        [&, released] {
            released.wait();
            record.ran(0);
        },
        "first");
    const int count = 60;
    for (int i = 1; i < count; ++i) {
        jobs.add([&record, i] { record.ran(i); }, "job");
        // Other work of the executor passes by meanwhile.
        executor.enqueue([] { std::this_thread::sleep_for(1ms); }, "other");
    }
    EXPECT_TRUE(record.taken().empty());
    EXPECT_FALSE(jobs.idle());
    // A stop held by the queue names the job that holds it.
    const auto listed = [](const std::string& task) {
        const std::vector<std::string> running = vela::Executors::runningTasks();
        return std::find(running.begin(), running.end(), task) != running.end();
    };
    EXPECT_TRUE(eventually([&] { return listed("executor.jobs: first"); }, 5s));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return record.taken().size() == count; }, 10s));
    EXPECT_TRUE(eventually([&] { return jobs.idle(); }, 5s));
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, record.taken());
    EXPECT_EQ(1, record.mostAtOnce.load());

    // Once drained, the next job starts a task of its own.
    jobs.add([&record] { record.ran(count); }, "job");
    EXPECT_TRUE(eventually([&] { return record.taken().size() == count + 1; }, 5s));
}

TEST(InOrderJobsTest, AFailedJobLeavesTheRestToRun) {
    vela::ScheduledExecutor executor(0, 3, "jobs");
    InOrderJobs jobs = jobsOn(executor);
    Record record;
    vela::test::LogCapture log;
    jobs.add([] { throw std::runtime_error("failed"); }, "job");
    jobs.add([] { throw 7; }, "job");
    jobs.add([&record] { record.ran(1); }, "job");
    EXPECT_TRUE(eventually([&] { return record.taken() == std::vector<int>{1}; }, 5s));
    EXPECT_EQ((std::vector<std::string>{"job failed: failed", "job failed: unknown exception"}), log.texts("jobs"));
}

// A delayed job runs on its own, even while the queue is held.
TEST(InOrderJobsTest, AScheduledJobRunsAfterItsDelayOutsideTheQueue) {
    vela::ScheduledExecutor executor(0, 2, "jobs");
    InOrderJobs jobs = jobsOn(executor);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    jobs.add([released] { released.wait(); }, "held");
    std::atomic<bool> ran{false};
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::time_point> ranAt{start};
    jobs.schedule(
        [&] {
            ranAt = std::chrono::steady_clock::now();
            ran = true;
        },
        200, "later");
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 5s));
    EXPECT_GE(ranAt.load() - start, 200ms);
    release.set_value();
}

// An executor that refuses to start the queue's task costs the job of that
// add alone: a job another thread queued meanwhile runs with the next add.
TEST(InOrderJobsTest, ARefusedStartDropsOnlyItsOwnJob) {
    vela::ScheduledExecutor executor(0, 2, "jobs");
    std::promise<void> asked;
    std::promise<void> refuse;
    std::shared_future<void> refused = refuse.get_future().share();
    std::atomic<int> calls{0};
    InOrderJobs jobs(
        [&]() -> vela::ScheduledExecutor& {
            if (calls++ == 0) {
                asked.set_value();
                refused.wait();
                throw vela::InvalidStateException("refused");
            }
            return executor;
        },
        "jobs");
    Record record;
    std::future<void> first = std::async(std::launch::async, [&] { jobs.add([&record] { record.ran(0); }, "job"); });
    // The first add waits for the executor; the second finds its task starting.
    if (asked.get_future().wait_for(5s) == std::future_status::ready) {
        jobs.add([&record] { record.ran(1); }, "job");
    }
    refuse.set_value();
    EXPECT_THROW(first.get(), vela::InvalidStateException);
    jobs.add([&record] { record.ran(2); }, "job");
    EXPECT_TRUE(eventually([&] { return record.taken() == std::vector<int>{1, 2}; }, 5s)) << record.taken().size();
}

// Closed, the queue ends with the job that runs: those waiting are dropped
// and later ones refused.
TEST(InOrderJobsTest, ClosingDropsTheWaitingJobsAndRefusesLaterOnes) {
    vela::ScheduledExecutor executor(0, 2, "jobs");
    InOrderJobs jobs = jobsOn(executor);
    Record record;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    jobs.add(
        [&, released] {
            started.set_value();
            released.wait();
            record.ran(0);
        },
        "running");
    jobs.add([&record] { record.ran(1); }, "waiting");
    jobs.add([&record] { record.ran(2); }, "waiting");
    ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(5s));
    EXPECT_EQ(2u, jobs.close());
    EXPECT_THROW(jobs.add([&record] { record.ran(3); }, "late"), vela::InvalidStateException);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return jobs.idle(); }, 5s));
    EXPECT_EQ(std::vector<int>{0}, record.taken());
}

TEST(InOrderJobsTest, QueuedJobsOutliveTheirQueuesOwner) {
    vela::ScheduledExecutor executor(0, 1, "jobs");
    Record record;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        InOrderJobs jobs = jobsOn(executor);
        jobs.add(
            [&record, released] {
                released.wait();
                record.ran(0);
            },
            "job");
        jobs.add([&record] { record.ran(1); }, "job");
    }
    release.set_value();
    EXPECT_TRUE(eventually([&] { return record.taken() == std::vector<int>{0, 1}; }, 5s));
}

} // namespace
