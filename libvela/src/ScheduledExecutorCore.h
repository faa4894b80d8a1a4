#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vela {

class ScheduledExecutorImpl;

/// The process-wide timer thread shared by every scheduled executor. Created
/// on first use and never destroyed; its thread runs while at least one
/// executor exists. Lock order: mutex here before any executor's mutex.
class ScheduledExecutorCore {
public:
    static ScheduledExecutorCore& instance();

    /// Called by a constructing executor, which holds its own mutex (it is not
    /// registered yet, so the timer cannot be waiting for it). Starts the timer
    /// thread for the first executor.
    void registerExecutor(ScheduledExecutorImpl* executor);
    /// Called by a destroying executor without its mutex. Ends and joins the
    /// timer thread with the last executor.
    void unregisterExecutor(ScheduledExecutorImpl* executor);
    /// Requests a timer pass at once. The caller must not hold an executor's
    /// mutex.
    void wake();

private:
    ScheduledExecutorCore() = default;
    void timerLoop(unsigned generation);

    std::mutex mutex;
    std::condition_variable wakeup;
    /// Protected by mutex. A wake request not yet served by a pass.
    bool wakeRequested = false;
    /// Protected by mutex. Bumped when the last executor goes; a timer thread
    /// runs while the generation it was started with is current, so a thread
    /// still winding down never serves the executors that come next.
    unsigned generation = 0;
    /// Protected by mutex. The current generation's timer thread.
    std::thread thread;
    /// Protected by mutex. Live executors in order of construction.
    std::vector<ScheduledExecutorImpl*> executors;
};

} // namespace vela
