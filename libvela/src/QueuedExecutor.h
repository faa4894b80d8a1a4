#pragma once

#include "VelaExport.h"

#include <functional>
#include <memory>

namespace vela {

/// Runs jobs first in, first out on a fixed set of pool threads. With more
/// than one thread, jobs queued one after the other may run at once and finish
/// in any order. A job that throws is logged on the logger "vela" and the
/// worker carries on.
class VELA_API QueuedExecutor {
public:
    /// Starts `threads` workers. A count outside 1..16 throws the thread
    /// pool's Poco::AssertionViolationException, with nothing left running.
    explicit QueuedExecutor(int threads);
    /// Waits for the running jobs to end; jobs still queued never run.
    ~QueuedExecutor();

    QueuedExecutor(const QueuedExecutor&) = delete;
    QueuedExecutor& operator=(const QueuedExecutor&) = delete;

    /// Any thread.
    void enqueue(const std::function<void()>& job);

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
