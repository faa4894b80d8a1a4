#include "ScheduledExecutorImpl.h"

#include "RunningTasks.h"

#include "Exception.h"
#include "ScheduledExecutorCore.h"
#include "QuotedText.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <ostream>
#include <system_error>

namespace vela {

namespace {

using Millis = std::chrono::milliseconds;

// A waiting cancellation re-wakes the timer this often until its task is gone.
constexpr Millis kCancelPoll{100};

std::string executorName(const std::string& name) {
    return name.empty() ? std::string("executor") : "executor." + name;
}

int checkedMaxWorkers(int coreWorkers, int maxWorkers) {
    if (coreWorkers < 0 || maxWorkers < 1 || coreWorkers > maxWorkers) {
        throw InvalidArgumentsException(
            Poco::format("invalid worker counts: coreWorkers=%d maxWorkers=%d", coreWorkers, maxWorkers));
    }
    return maxWorkers;
}

} // namespace

ScheduledExecutorImpl::ScheduledExecutorImpl(int coreCount, int maxCount, const std::string& executor)
    : name(executorName(executor)),
      logger(&Poco::Logger::get(name)),
      coreWorkers(coreCount),
      maxWorkers(checkedMaxWorkers(coreCount, maxCount)) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < maxWorkers; ++i) {
            auto slot = std::make_unique<WorkerSlot>();
            slot->index = i;
            slot->onDemand = i >= coreWorkers;
            slots.push_back(std::move(slot));
        }
        for (int i = 0; i < coreWorkers; ++i) {
            slots[i]->state = WorkerSlot::IDLE;
            p_startWorker(*slots[i]);
        }
    }
    // Registered without our mutex held: the core's mutex always comes first.
    ScheduledExecutorCore::instance().registerExecutor(this);
}

ScheduledExecutorImpl::~ScheduledExecutorImpl() {
    shutdown(true);
    // A non-waiting shutdown may have come first, or a waiting one from a task
    // that could not join its own worker: join whatever is left, so that no
    // worker outlives the slots and the mutex.
    for (auto& slot : slots) {
        if (slot->thread.joinable()) {
            slot->thread.join();
        }
    }
    tasks.clear();
    slots.clear();
    ScheduledExecutorCore::instance().unregisterExecutor(this);
}

void ScheduledExecutorImpl::enqueue(const std::function<void()>& fn, const std::string& taskName) {
    const SteadyTime now = std::chrono::steady_clock::now();
    p_addTask(fn, taskName, TaskHolder::READY, false, 0, now, now);
}

TaskHandle ScheduledExecutorImpl::schedule(const std::function<void()>& fn, int delayMs, const std::string& taskName) {
    const SteadyTime due = std::chrono::steady_clock::now() + Millis(delayMs);
    return p_addTask(fn, taskName, delayMs == 0 ? TaskHolder::READY : TaskHolder::WAITING, false, 0, due, due);
}

TaskHandle ScheduledExecutorImpl::schedulePeriodic(const std::function<void()>& fn, int initialDelayMs, int periodMs,
                                                   const std::string& taskName) {
    const SteadyTime base = std::chrono::steady_clock::now() + Millis(initialDelayMs);
    return p_addTask(fn, taskName, initialDelayMs == 0 ? TaskHolder::READY : TaskHolder::WAITING, true, periodMs, base,
                     base + Millis(periodMs));
}

TaskHandle ScheduledExecutorImpl::p_addTask(const std::function<void()>& fn, const std::string& taskName, int state,
                                            bool periodic, int periodMs, SteadyTime baseTime, SteadyTime dueTime) {
    TaskHandle handle;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            return handle;
        }
        auto task = std::make_unique<TaskHolder>();
        task->handle.invalid = false;
        task->handle.id = ++lastTaskId;
        task->handle.executor = this;
        // A stop held by a task says which one: one without a name still
        // gets a label that tells it from an executor's own work.
        task->name = taskName.empty() ? std::string("unnamed") : taskName;
        task->function = fn;
        task->state = state;
        task->periodic = periodic;
        task->periodMs = periodMs;
        task->baseTime = baseTime;
        task->dueTime = dueTime;
        handle = task->handle;
        tasks.push_back(std::move(task));
    }
    ScheduledExecutorCore::instance().wake();
    return handle;
}

TaskHolder* ScheduledExecutorImpl::p_findTask(const TaskHandle& h) const {
    if (h.invalid || h.executor != this) {
        return nullptr;
    }
    for (const auto& task : tasks) {
        if (task->handle.id == h.id) {
            return task.get();
        }
    }
    return nullptr;
}

bool ScheduledExecutorImpl::p_anyTaskRunning() const {
    return std::any_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->state == TaskHolder::RUNNING; });
}

void ScheduledExecutorImpl::cancelTask(const TaskHandle& h, bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    TaskHolder* task = p_findTask(h);
    if (task == nullptr) {
        return;
    }
    task->cancelled = true;
    if (!wait || task->state != TaskHolder::RUNNING) {
        // The next pass removes it, and what its closure owns with it.
        lock.unlock();
        ScheduledExecutorCore::instance().wake();
        return;
    }
    // A stopped executor's tasks are no longer removed: there the run's end is
    // what the caller waits for.
    p_waitForTasks(lock, [&] {
        TaskHolder* left = p_findTask(h);
        return left == nullptr || (stopped && left->state != TaskHolder::RUNNING);
    });
}

void ScheduledExecutorImpl::cancelAll(bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    for (auto& task : tasks) {
        task->cancelled = true;
    }
    if (!wait || tasks.empty()) {
        lock.unlock();
        ScheduledExecutorCore::instance().wake();
        return;
    }
    p_waitForTasks(lock, [&] { return tasks.empty() || (stopped && !p_anyTaskRunning()); });
}

void ScheduledExecutorImpl::p_waitForTasks(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    while (!done()) {
        lock.unlock();
        ScheduledExecutorCore::instance().wake();
        lock.lock();
        if (done()) {
            return;
        }
        tasksChanged.wait_for(lock, kCancelPoll);
    }
}

void ScheduledExecutorImpl::shutdown(bool wait) {
    struct Join {
        WorkerSlot* slot;
        bool started;
    };
    std::vector<Join> joins;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            return;
        }
        stopped = true;
        for (auto& slot : slots) {
            slot->wakeup.notify_all();
            // Once stopped, the timer no longer starts or joins this
            // executor's threads: the snapshot stays true.
            joins.push_back({slot.get(), slot->state != WorkerSlot::NOT_STARTED});
        }
        tasksChanged.notify_all();
    }
    if (!wait) {
        return;
    }
    for (const Join& join : joins) {
        try {
            if (join.started) {
                // Checked here rather than left to pthread_join, whose
                // failed self-join leaves sanitizers unable to track the
                // thread's later join.
                if (join.slot->thread.get_id() == std::this_thread::get_id()) {
                    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                            "a worker cannot join itself");
                }
                join.slot->thread.join();
            } else if (join.slot->thread.joinable()) {
                logger->fatal(
                    Poco::format("worker %s it NOT_STARTED BUT *is* joinable()!!", std::to_string(join.slot->index)));
            }
        } catch (const std::exception& e) {
            // For instance a task shutting down its own executor: its worker
            // cannot join itself; the destructor joins it later.
            logger->error(vela::quotedText(e.what()));
        }
    }
}

int ScheduledExecutorImpl::getActiveWorkers() const {
    std::lock_guard<std::mutex> lock(mutex);
    int active = 0;
    for (const auto& slot : slots) {
        if (slot->state == WorkerSlot::IDLE || slot->state == WorkerSlot::BUSY) {
            ++active;
        }
    }
    return active;
}

void ScheduledExecutorImpl::dumpStats(std::ostream& out) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& slot : slots) {
        // A slot that never woke reads 0.0 rather than a division by zero.
        const double ratio = slot->wakes == 0 ? 0.0 : slot->runs * 100.0 / slot->wakes;
        out << Poco::format("%02d: starts=%d runs/wakes=%d/%d (%.1f%)\n", slot->index, slot->starts, slot->runs,
                            slot->wakes, ratio);
    }
}

void ScheduledExecutorImpl::clearStats() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& slot : slots) {
        slot->starts = 0;
        slot->runs = 0;
        slot->wakes = 0;
    }
}

void ScheduledExecutorImpl::setWorkerTimeout(int ms) {
    if (ms >= 1000) {
        workerTimeoutMs = ms;
    }
}

SteadyTime ScheduledExecutorImpl::refresh(SteadyTime now, std::vector<std::unique_ptr<TaskHolder>>& released) {
    std::lock_guard<std::mutex> lock(mutex);
    SteadyTime next = SteadyTime::max();
    if (stopped) {
        return next;
    }
    std::vector<TaskHolder*> ready;
    bool removed = false;
    for (auto it = tasks.begin(); it != tasks.end();) {
        TaskHolder& task = **it;
        if (task.state == TaskHolder::DONE || (task.cancelled && task.state != TaskHolder::RUNNING)) {
            released.push_back(std::move(*it));
            it = tasks.erase(it);
            removed = true;
            continue;
        }
        if (task.state == TaskHolder::WAITING) {
            if (now < task.dueTime) {
                next = std::min(next, task.dueTime);
            } else {
                task.state = TaskHolder::READY;
                ready.push_back(&task);
                if (task.periodic && task.periodMs > 0) {
                    // Next grid point after now: missed periods are skipped.
                    do {
                        task.offsetMs += task.periodMs;
                        task.dueTime = task.baseTime + Millis(task.offsetMs);
                    } while (now >= task.dueTime);
                    // The grid point itself, not now + period: the lateness
                    // of this pass must not add up pass after pass.
                    next = std::min(next, task.dueTime);
                }
            }
        } else {
            if (task.state == TaskHolder::READY) {
                ready.push_back(&task);
            }
            // A ready or running periodic task needs a pass at its next grid
            // point, which a pass during its run must not forget. A due time
            // already passed is not reported, or the timer would spin: the
            // next worker to finish picks a ready task, and an overrunning
            // task is made ready by the next pass.
            if (task.periodic && task.periodMs > 0 && task.dueTime > now) {
                next = std::min(next, task.dueTime);
            }
        }
        ++it;
    }
    if (removed) {
        tasksChanged.notify_all();
    }
    const WorkerPoolStats stats = p_refreshWorkers();
    if (!ready.empty() && stats.busy < maxWorkers) {
        p_assignTasks(ready);
    }
    return next;
}

WorkerPoolStats ScheduledExecutorImpl::p_refreshWorkers() {
    WorkerPoolStats stats;
    for (auto& slot : slots) {
        if (slot->state == WorkerSlot::FINISHED) {
            // Its thread function has returned or is returning, holding no lock.
            slot->thread.join();
            slot->state = WorkerSlot::NOT_STARTED;
        } else if (slot->state == WorkerSlot::IDLE) {
            ++stats.idle;
        } else if (slot->state == WorkerSlot::BUSY) {
            ++stats.busy;
        }
    }
    stats.active = stats.idle + stats.busy;
    return stats;
}

void ScheduledExecutorImpl::p_assignTasks(const std::vector<TaskHolder*>& ready) {
    auto next = ready.begin();
    for (auto& slot : slots) {
        if (next == ready.end()) {
            return;
        }
        if (slot->state != WorkerSlot::NOT_STARTED && slot->state != WorkerSlot::IDLE) {
            continue;
        }
        const bool start = slot->state == WorkerSlot::NOT_STARTED;
        TaskHolder* task = *next++;
        task->state = TaskHolder::RUNNING;
        slot->task = task;
        slot->state = WorkerSlot::BUSY;
        if (start) {
            p_startWorker(*slot);
        } else {
            slot->wakeup.notify_all();
        }
    }
}

TaskHolder* ScheduledExecutorImpl::p_pickReadyTask() {
    const auto qualifies = [this](std::size_t i) {
        return !tasks[i]->cancelled && tasks[i]->state == TaskHolder::READY;
    };
    if (tasks.empty()) {
        return nullptr;
    }
    for (std::size_t i = pickCursor + 1; i < tasks.size(); ++i) {
        if (qualifies(i)) {
            pickCursor = i;
            return tasks[i].get();
        }
    }
    if (pickCursor >= tasks.size()) {
        pickCursor = tasks.size() - 1;
    }
    for (std::size_t i = 0; i <= pickCursor; ++i) {
        if (qualifies(i)) {
            pickCursor = i;
            return tasks[i].get();
        }
    }
    return nullptr;
}

void ScheduledExecutorImpl::p_startWorker(WorkerSlot& slot) {
    slot.thread = std::thread(&ScheduledExecutorImpl::dispatchingWorker, this, &slot);
}

void ScheduledExecutorImpl::dispatchingWorker(WorkerSlot* slot) {
    bool deadlineArmed = false;
    SteadyTime idleDeadline;
    std::unique_lock<std::mutex> lock(mutex);
    ++slot->starts;
    for (;;) {
        TaskHolder* task = slot->task;
        if (task == nullptr && !stopped) {
            task = p_pickReadyTask();
            if (task != nullptr) {
                task->state = TaskHolder::RUNNING;
            }
        }
        if (task != nullptr) {
            slot->task = task;
            slot->state = WorkerSlot::BUSY;
            ++slot->runs;
            lock.unlock();
            {
                // The name is set when the task is made, never after.
                const RunningTasks::Scope running(name, task->name);
                try {
                    task->function();
                } catch (...) {
                    // A task's failure is its own business; a periodic task keeps
                    // its schedule.
                }
                if (!task->periodic) {
                    // A one-shot task never runs again: what its closure owns
                    // goes now, with no lock held, as it may queue work.
                    task->function = nullptr;
                }
            }
            lock.lock();
            // A RUNNING task is never removed, so the pointer is still valid.
            if (!task->periodic || task->cancelled) {
                task->state = TaskHolder::DONE;
            } else if (task->periodMs > 0) {
                task->state = TaskHolder::WAITING;
            } else {
                task->state = TaskHolder::READY;
            }
            slot->task = nullptr;
            deadlineArmed = false;
            if (stopped) {
                // Waiting cancellations on a stopped executor wait for runs
                // to end, not for the timer.
                tasksChanged.notify_all();
            } else if (task->state == TaskHolder::WAITING && task->dueTime <= std::chrono::steady_clock::now()) {
                // The run overran its next grid point, which no timer pass
                // has been asked for: ask now, or it would wait for an
                // unrelated pass (up to 10 s).
                lock.unlock();
                ScheduledExecutorCore::instance().wake();
                lock.lock();
            }
        }
        if (stopped) {
            break;
        }
        task = p_pickReadyTask();
        if (task != nullptr) {
            task->state = TaskHolder::RUNNING;
            slot->task = task;
            continue;
        }
        slot->state = WorkerSlot::IDLE;
        const int timeoutMs = workerTimeoutMs;
        if (slot->onDemand) {
            const SteadyTime now = std::chrono::steady_clock::now();
            if (!deadlineArmed) {
                deadlineArmed = true;
                idleDeadline = now + Millis(timeoutMs);
            } else if (now >= idleDeadline) {
                break;
            }
        }
        slot->wakeup.wait_for(lock, Millis(timeoutMs / 2));
        ++slot->wakes;
    }
    slot->state = WorkerSlot::FINISHED;
}

} // namespace vela
