#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vela {
class ScheduledExecutor;
}

/// Jobs that must run one at a time and in the order they came, on an
/// executor that picks its ready tasks in no order: one task runs the queue
/// while it holds any. A job that waits (a probe, a script) then holds neither
/// the thread that queued it nor the order of the jobs behind it.
///
/// Jobs hold shared ownership of what they use; the queue's state is shared
/// the same way, so queued jobs go on after this object is gone.
class InOrderJobs {
public:
    using Job = std::function<void()>;
    /// Where the jobs run, asked whenever a task must start to run them: a
    /// process-wide executor made again after vela::Executors::shutdown() is
    /// then found, never a dead one.
    using ExecutorSource = std::function<vela::ScheduledExecutor&()>;

    /// A job's exception is logged as an error on the logger `logName`.
    InOrderJobs(ExecutorSource executor, std::string logName);

    /// Queues `job` behind the others; `name` labels it in the executor, also
    /// when it runs behind another job. When the executor source or the
    /// executor refuses to start the task, that is thrown and this job alone is
    /// dropped: what other threads queued meanwhile runs with the next add.
    /// Throws vela::InvalidStateException once closed.
    void add(Job job, const std::string& name);
    /// No job runs and none waits.
    bool idle() const;
    /// Drops the jobs that have not started and refuses later ones; a job
    /// running goes on. Returns how many were dropped.
    std::size_t close();
    /// Runs `job` once on the executor after `delayMs`, outside the queue.
    void schedule(Job job, int delayMs, const std::string& name);

private:
    struct Queue;
    ExecutorSource executor;
    std::shared_ptr<Queue> queue;
};
