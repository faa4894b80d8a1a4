#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vela {
class ScheduledExecutor;
}

/// Jobs that must run one at a time and in the order they came, on an
/// executor that picks its ready tasks in no order: one task, `name`, runs the
/// queue while it holds any. A job that waits (a script) then holds neither
/// the thread that queued it nor the order of the jobs behind it.
class InOrderJobs {
public:
    explicit InOrderJobs(std::string name);

    /// Queues `job`; its exception is dropped and the next job runs. The
    /// queue outlives this object while `executor` still holds its task.
    void add(vela::ScheduledExecutor& executor, std::function<void()> job);

private:
    struct Queue;
    std::shared_ptr<Queue> queue;
};
