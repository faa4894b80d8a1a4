#pragma once

#include "ScheduledExecutor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}

namespace vela {

using SteadyTime = std::chrono::steady_clock::time_point;

/// One scheduled task. Every field is guarded by the owning executor's mutex
/// but `function`, which only the worker running the task touches: it calls
/// it unlocked, and clears a one-shot task's after the run.
struct TaskHolder {
    enum State { WAITING = 0, READY = 1, RUNNING = 2, DONE = 3 };

    TaskHandle handle;
    std::string name;
    std::function<void()> function;
    int state = WAITING;
    bool periodic = false;
    bool cancelled = false;
    std::int32_t periodMs = 0;
    /// How far the grid has advanced from baseTime.
    std::int64_t offsetMs = 0;
    SteadyTime baseTime;
    SteadyTime dueTime;
};

/// One worker position; the executor owns maxWorkers of them for its life.
/// Guarded by the owning executor's mutex, except `thread`: started by the
/// constructor and, while the executor runs, started and joined by the timer
/// thread under that mutex; once stopped, joined by shutdown and the
/// destructor without it.
struct WorkerSlot {
    enum State { NOT_STARTED = 0, IDLE = 1, BUSY = 2, FINISHED = 3 };

    int index = 0;
    bool onDemand = false;
    TaskHolder* task = nullptr;
    int state = NOT_STARTED;
    int starts = 0;
    int runs = 0;
    int wakes = 0;
    std::thread thread;
    std::condition_variable wakeup;
};

struct WorkerPoolStats {
    int active = 0;
    int idle = 0;
    int busy = 0;
};

class ScheduledExecutorImpl {
public:
    ScheduledExecutorImpl(int coreWorkers, int maxWorkers, const std::string& name);
    ~ScheduledExecutorImpl();

    ScheduledExecutorImpl(const ScheduledExecutorImpl&) = delete;
    ScheduledExecutorImpl& operator=(const ScheduledExecutorImpl&) = delete;

    void enqueue(const std::function<void()>& fn, const std::string& taskName);
    TaskHandle schedule(const std::function<void()>& fn, int delayMs, const std::string& taskName);
    TaskHandle schedulePeriodic(const std::function<void()>& fn, int initialDelayMs, int periodMs,
                                const std::string& taskName);
    void cancelTask(const TaskHandle& h, bool wait);
    void cancelAll(bool wait);
    void shutdown(bool wait);
    int getActiveWorkers() const;
    void dumpStats(std::ostream& out);
    void clearStats();
    void setWorkerTimeout(int ms);

    /// One timer pass over this executor: moves finished and cancelled tasks
    /// to `released`, makes due tasks ready and hands them to free slots.
    /// Returns when the timer is needed again (time_point::max() for never).
    /// Called by the timer thread, which holds the core's mutex; locks mutex.
    /// The caller destroys `released` with no lock held: a task's closure may
    /// own anything, even an object whose destructor enqueues work.
    SteadyTime refresh(SteadyTime now, std::vector<std::unique_ptr<TaskHolder>>& released);

private:
    /// Stores a new task and wakes the timer; an invalid handle once stopped.
    TaskHandle p_addTask(const std::function<void()>& fn, const std::string& taskName, int state, bool periodic,
                         int periodMs, SteadyTime baseTime, SteadyTime dueTime);
    /// Caller holds mutex.
    TaskHolder* p_findTask(const TaskHandle& h) const;
    /// Caller holds mutex.
    bool p_anyTaskRunning() const;
    /// Caller holds mutex. Joins finished slots and counts the live ones.
    WorkerPoolStats p_refreshWorkers();
    /// Caller holds mutex.
    void p_assignTasks(const std::vector<TaskHolder*>& ready);
    /// Caller holds mutex. Round robin from the task picked last; null if none.
    TaskHolder* p_pickReadyTask();
    /// Caller holds mutex.
    void p_startWorker(WorkerSlot& slot);
    /// Waits on tasksChanged until done() holds, waking the timer every 100 ms
    /// with the mutex released (the core's mutex comes first).
    void p_waitForTasks(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
    void dispatchingWorker(WorkerSlot* slot);

    const std::string name;
    Poco::Logger* const logger;
    const int coreWorkers;
    const int maxWorkers;
    /// Written without the mutex, read by workers at each idle wait.
    std::atomic<int> workerTimeoutMs{10000};

    mutable std::mutex mutex;
    /// Protected by mutex.
    std::uint32_t lastTaskId = 0;
    /// Protected by mutex. In order of creation.
    std::vector<std::unique_ptr<TaskHolder>> tasks;
    /// Protected by mutex. Index in tasks of the task picked last by a worker.
    std::size_t pickCursor = 0;
    /// Protected by mutex (fields of the slots as WorkerSlot says).
    std::vector<std::unique_ptr<WorkerSlot>> slots;
    /// Protected by mutex.
    bool stopped = false;
    /// Tasks were removed, a run ended on a stopped executor, or shutdown.
    std::condition_variable tasksChanged;
};

} // namespace vela
