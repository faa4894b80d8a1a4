// ctest-labels: threads
#include "common/InOrderJobs.h"

#include "Eventually.h"
#include "ScheduledExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::test::eventually;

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
    InOrderJobs jobs("in-order");
    Record record;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    jobs.add(executor, [&, released] {
        released.wait();
        record.ran(0);
    });
    const int count = 60;
    for (int i = 1; i < count; ++i) {
        jobs.add(executor, [&record, i] { record.ran(i); });
        // Other work of the executor passes by meanwhile.
        executor.enqueue([] { std::this_thread::sleep_for(1ms); }, "other");
    }
    EXPECT_TRUE(record.taken().empty());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return record.taken().size() == count; }, 10s));
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, record.taken());
    EXPECT_EQ(1, record.mostAtOnce.load());

    // Once drained, the next job starts a task of its own.
    jobs.add(executor, [&record] { record.ran(count); });
    EXPECT_TRUE(eventually([&] { return record.taken().size() == count + 1; }, 5s));
}

TEST(InOrderJobsTest, AFailedJobLeavesTheRestToRun) {
    vela::ScheduledExecutor executor(0, 3, "jobs");
    InOrderJobs jobs("in-order");
    Record record;
    jobs.add(executor, [] { throw std::runtime_error("failed"); });
    jobs.add(executor, [] { throw 7; });
    jobs.add(executor, [&record] { record.ran(1); });
    EXPECT_TRUE(eventually([&] { return record.taken() == std::vector<int>{1}; }, 5s));
}

TEST(InOrderJobsTest, QueuedJobsOutliveTheirQueuesOwner) {
    vela::ScheduledExecutor executor(0, 1, "jobs");
    Record record;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        InOrderJobs jobs("in-order");
        jobs.add(executor, [&record, released] {
            released.wait();
            record.ran(0);
        });
        jobs.add(executor, [&record] { record.ran(1); });
    }
    release.set_value();
    EXPECT_TRUE(eventually([&] { return record.taken() == std::vector<int>{0, 1}; }, 5s));
}

} // namespace
