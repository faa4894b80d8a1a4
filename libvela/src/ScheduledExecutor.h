#pragma once

#include "VelaExport.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace vela {

class ScheduledExecutorImpl;

/// Names one scheduled task of one executor. A handle returned by a stopped
/// executor is invalid and matches no task.
struct VELA_API TaskHandle {
    bool invalid = true;
    std::uint32_t id = 0;
    ScheduledExecutorImpl* executor = nullptr;
};

/// Runs small jobs on a pool of worker threads: at once, once after a delay or
/// periodically on a fixed grid. All executors of the process share one timer
/// thread; workers [0, coreWorkers) live as long as the executor, the others
/// are started on demand and retire after the worker timeout without work.
///
/// A task's exception is dropped; a periodic task keeps its schedule. Ready
/// tasks are picked round robin, in no first-in, first-out order.
/// Every operation may be called from any thread, including from a task of
/// the same executor, except the waiting forms of cancelTask (own task),
/// cancelAll and shutdown, which would wait for the calling task itself.
class VELA_API ScheduledExecutor {
public:
    /// Starts the core workers. Throws InvalidArgumentsException unless
    /// 0 <= coreWorkers <= maxWorkers and maxWorkers >= 1.
    ScheduledExecutor(int coreWorkers, int maxWorkers, const std::string& name);
    /// Shuts down with waiting and joins every worker, also after a
    /// non-waiting shutdown; tasks that have not run are discarded. Must not
    /// run on one of the executor's own workers.
    ~ScheduledExecutor();

    ScheduledExecutor(const ScheduledExecutor&) = delete;
    ScheduledExecutor& operator=(const ScheduledExecutor&) = delete;

    /// Every task has a name, listed while it runs (Executors::runningTasks):
    /// an empty one is listed as "unnamed".

    /// Runs fn as soon as a worker is free. Ignored once stopped.
    void enqueue(const std::function<void()>& fn, const std::string& name);
    /// Runs fn once, delayMs after the call. Once stopped: an invalid handle.
    TaskHandle schedule(const std::function<void()>& fn, int delayMs, const std::string& name);
    /// Runs fn at once when initialDelayMs is 0, then every periodMs on the grid
    /// call time + initialDelayMs + k * periodMs (k >= 1); missed grid points are
    /// skipped, runs never overlap; periodMs <= 0 runs back to back.
    /// Once stopped: an invalid handle.
    TaskHandle schedulePeriodic(const std::function<void()>& fn, int initialDelayMs, int periodMs,
                                const std::string& name);

    /// Cancels the task; a run already started still ends. With wait, returns
    /// only once a running task has ended (and, while the executor runs, has
    /// been removed).
    void cancelTask(const TaskHandle& handle, bool wait);
    /// Cancels every task. With wait, returns once the task list is empty
    /// (on a stopped executor: once no task runs).
    void cancelAll(bool wait);
    /// Stops taking and picking work; with wait, joins the worker threads.
    /// Does nothing when already stopped.
    void shutdown(bool wait);

    /// Slots with a live thread (idle or busy).
    int getActiveWorkers() const;
    /// One line per slot: "NN: starts=S runs/wakes=R/W (R*100/W)".
    void dumpStats(std::ostream& out);
    void clearStats();
    /// Idle time after which an on-demand worker retires; values below 1000 ms
    /// are ignored. Read by workers at their next idle wait.
    void setWorkerTimeout(int ms);

private:
    std::unique_ptr<ScheduledExecutorImpl> impl;
};

} // namespace vela
