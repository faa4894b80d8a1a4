// Scheduled executor figures: enqueue-to-run latency, throughput of short
// tasks, and the lateness of periodic runs against their grid when several
// executors share the one timer thread.
#include "ScheduledExecutor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes the values by copy, so sorting leaves the caller's order alone. There must be at least one
// value.
void printPercentiles(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The index is cut down to a whole number, without interpolation: for 2000 values, q = 0.99
    // gives 0.99 * 1999 = 1979.01, so entry 1979.
    const auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
    std::printf("%-34s n=%zu median=%.0f us p99=%.0f us max=%.0f us\n", what, values.size(), at(0.5),
                at(0.99), values.back());
}

// Queues one task at a time and waits for it, so the figure shows the hand-over to a worker and
// not time spent behind other tasks.
void enqueueLatency() {
    vela::ScheduledExecutor executor(2, 4, "bench-latency");
    std::vector<double> latencies;
    std::mutex mutex;
    std::condition_variable done;
    for (int i = 0; i < 2000; ++i) {
        bool ran = false;
        const auto queued = Clock::now();
        executor.enqueue(
            [&] {
                // Read before taking the mutex, so waiting for the lock does not count as latency.
                const auto started = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(us(started - queued));
                ran = true;
                done.notify_one();
            },
            "latency");
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a task that finished before this wait began. Waiting here also
        // keeps ran and queued alive while the task uses them by reference.
        done.wait(lock, [&] { return ran; });
    }
    printPercentiles("enqueue to run (2 core, 4 max)", latencies);
}

void throughput() {
    constexpr int kTasks = 100000;
    vela::ScheduledExecutor executor(4, 4, "bench-throughput");
    std::atomic<int> left{kTasks};
    const auto t0 = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
        executor.enqueue([&] { --left; }, "noop");
    }
    // Polling in 1 ms sleeps can add about that much to the total, which is little against 100000
    // tasks.
    while (left > 0) {
        std::this_thread::sleep_for(1ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-34s %d tasks in %.2f s (%.0f tasks/s)\n", "enqueue + run, 4 workers", kTasks, seconds,
                kTasks / seconds);
}

void periodicLateness() {
    constexpr int kExecutors = 8;
    constexpr int kPeriodMs = 10;
    const auto period = std::chrono::milliseconds(kPeriodMs);
    std::mutex mutex;
    std::vector<double> lateness;
    std::vector<std::unique_ptr<vela::ScheduledExecutor>> executors;
    for (int e = 0; e < kExecutors; ++e) {
        executors.push_back(std::make_unique<vela::ScheduledExecutor>(1, 1, "bench-periodic"));
        // Estimates the grid from the moment just before scheduling; each executor has its own.
        const auto first = Clock::now() + period;
        auto runs = std::make_shared<int>(0);
        executors.back()->schedulePeriodic(
            [&mutex, &lateness, first, period, runs] {
                // The grid point this run belongs to is the latest one passed.
                const auto now = Clock::now();
                // A run 23 ms after first is 3 ms past the 20 ms grid point, so 3 ms is recorded.
                const auto late = (now - first) % period;
                // The first run is left out. The shared pointer keeps the counter alive after this
                // loop iteration ends.
                if ((*runs)++ > 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    lateness.push_back(us(late));
                }
            },
            kPeriodMs, kPeriodMs, "tick");
    }
    std::this_thread::sleep_for(3s);
    // The executors go before lateness is read, because the copy for printing is made without the
    // mutex.
    executors.clear();
    printPercentiles("periodic 10 ms, 8 executors: late", lateness);
}

} // namespace

int main() {
    enqueueLatency();
    throughput();
    periodicLateness();
    return 0;
}
