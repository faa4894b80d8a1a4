// ctest-labels: threads
// ctest-batch
#include "QueuedExecutor.h"

#include "Eventually.h"
#include "LogCapture.h"
#include "TestDirectory.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::QueuedExecutor;
using vela::test::eventually;
using vela::test::LogCapture;

/// Jobs that block until opened, counting how many run at once.
class Gate {
public:
    std::function<void()> job() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            ++running;
            ++started;
            peak = std::max(peak, running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        };
    }
    void openUp() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool waitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return started >= n; });
    }
    int value(const int& field) {
        std::lock_guard<std::mutex> lock(mutex);
        return field;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int started = 0;
    int finished = 0;
    int peak = 0;
};

TEST(QueuedExecutorTest, OneThreadRunsJobsStrictlyInOrder) {
    std::vector<int> order;
    std::atomic<int> done{0};
    {
        QueuedExecutor executor(1);
        for (int i = 0; i < 1000; ++i) {
            executor.enqueue([&, i] {
                order.push_back(i); // one worker: no other job runs meanwhile
                ++done;
            });
        }
        ASSERT_TRUE(eventually([&] { return done == 1000; }, 10s));
    }
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(QueuedExecutorTest, ThrowingAndEmptyJobsAreLoggedAndTheWorkerCarriesOn) {
    LogCapture log;
    std::atomic<int> ran{0};
    {
        QueuedExecutor executor(1);
        for (int i = 0; i < 1000; ++i) {
            if (i == 2) {
                executor.enqueue([] { throw std::runtime_error("disk gone"); });
            } else if (i == 3) {
                executor.enqueue([] { throw 7; });
            } else if (i == 4) {
                executor.enqueue(std::function<void()>());
            } else {
                executor.enqueue([&] { ++ran; });
            }
        }
        ASSERT_TRUE(eventually([&] { return ran == 997; }, 10s));
    }
    EXPECT_EQ(log.count("queued job failed: disk gone", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(log.count("queued job failed: unknown exception", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(log.count("queued job failed: bad_function_call", Poco::Message::PRIO_ERROR), 1);
    const auto texts = log.texts("vela");
    EXPECT_EQ(texts.size(), 3u) << log.dump();
}

TEST(QueuedExecutorTest, FourThreadsRunAtMostFourJobsAtOnce) {
    Gate gate;
    QueuedExecutor executor(4);
    for (int i = 0; i < 8; ++i) {
        executor.enqueue(gate.job());
    }
    ASSERT_TRUE(gate.waitStarted(4));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.value(gate.started), 4);
    gate.openUp();
    ASSERT_TRUE(eventually([&] { return gate.value(gate.finished) == 8; }, 5s));
    EXPECT_EQ(gate.value(gate.peak), 4);
}

TEST(QueuedExecutorTest, DestructionWaitsForRunningJobsAndDropsQueuedOnes) {
    Gate gate;
    std::atomic<int> queuedRan{0};
    auto executor = std::make_unique<QueuedExecutor>(2);
    executor->enqueue(gate.job());
    executor->enqueue(gate.job());
    for (int i = 0; i < 5; ++i) {
        executor->enqueue([&] { ++queuedRan; });
    }
    ASSERT_TRUE(gate.waitStarted(2));
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        gate.openUp();
    });
    const auto start = std::chrono::steady_clock::now();
    executor.reset();
    const auto waited = std::chrono::steady_clock::now() - start;
    opener.join();
    EXPECT_EQ(gate.value(gate.finished), 2);
    EXPECT_GE(waited, 150ms);
    EXPECT_EQ(queuedRan, 0);
}

// A queued job dropped at destruction is destroyed with the executor's lock
// released: what it owns may try to queue more, which is dropped too.
TEST(QueuedExecutorTest, DroppedJobWhoseCaptureEnqueuesDoesNotBlockDestruction) {
    Gate gate;
    auto executor = std::make_unique<QueuedExecutor>(1);
    executor->enqueue(gate.job());
    ASSERT_TRUE(gate.waitStarted(1));
    QueuedExecutor* const raw = executor.get();
    std::atomic<bool> destroyed{false};
    struct EnqueueOnDestroy {
        EnqueueOnDestroy(QueuedExecutor* executor, std::atomic<bool>* destroyed)
            : executor(executor),
              destroyed(destroyed) {}
        QueuedExecutor* executor;
        std::atomic<bool>* destroyed;
        ~EnqueueOnDestroy() {
            executor->enqueue([] {});
            *destroyed = true;
        }
    };
    auto capture = std::make_shared<EnqueueOnDestroy>(raw, &destroyed);
    executor->enqueue([capture] {});
    capture.reset();
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        gate.openUp();
    });
    executor.reset();
    opener.join();
    EXPECT_TRUE(destroyed);
}

TEST(QueuedExecutorTest, ThreadCountsOutsideThePoolRangeThrowAndLeaveNoThread) {
    const int before = vela::test::countEntries("/proc/self/task");
    for (int threads : {0, -1, 17}) {
        EXPECT_THROW(QueuedExecutor executor(threads), Poco::AssertionViolationException) << threads;
    }
    EXPECT_EQ(vela::test::countEntries("/proc/self/task"), before);
}

} // namespace
