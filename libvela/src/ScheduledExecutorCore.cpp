#include "ScheduledExecutorCore.h"

#include "ScheduledExecutorImpl.h"

#include <algorithm>

namespace vela {

namespace {
// Every executor is refreshed at least this often.
constexpr std::chrono::seconds kMaxTimerSleep{10};
} // namespace

ScheduledExecutorCore& ScheduledExecutorCore::instance() {
    // Never destroyed: executors may outlive static destruction.
    static ScheduledExecutorCore* const core = new ScheduledExecutorCore;
    return *core;
}

void ScheduledExecutorCore::registerExecutor(ScheduledExecutorImpl* executor) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool first = executors.empty();
    executors.push_back(executor);
    if (first) {
        thread = std::thread(&ScheduledExecutorCore::timerLoop, this, generation);
    }
}

void ScheduledExecutorCore::unregisterExecutor(ScheduledExecutorImpl* executor) {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        executors.erase(std::remove(executors.begin(), executors.end(), executor), executors.end());
        if (!executors.empty()) {
            return;
        }
        ++generation;
        ending = std::move(thread);
        wakeup.notify_all();
    }
    ending.join();
}

void ScheduledExecutorCore::wake() {
    std::lock_guard<std::mutex> lock(mutex);
    wakeRequested = true;
    wakeup.notify_all();
}

void ScheduledExecutorCore::timerLoop(unsigned myGeneration) {
    std::unique_lock<std::mutex> lock(mutex);
    while (myGeneration == generation) {
        // Requests made up to here are served by this pass; later ones set
        // the flag again while we wait (they need the mutex we hold).
        wakeRequested = false;
        const SteadyTime now = std::chrono::steady_clock::now();
        SteadyTime nextWake = now + kMaxTimerSleep;
        std::vector<std::unique_ptr<TaskHolder>> released;
        for (ScheduledExecutorImpl* executor : executors) {
            nextWake = std::min(nextWake, executor->refresh(now, released));
        }
        if (!released.empty()) {
            // A closure's destructor may enqueue (and so wake us) or destroy
            // an executor: both need this mutex.
            lock.unlock();
            released.clear();
            lock.lock();
        }
        wakeup.wait_until(lock, nextWake, [&] { return wakeRequested || myGeneration != generation; });
    }
}

} // namespace vela
