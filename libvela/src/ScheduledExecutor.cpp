/*
 * Forwards each call on the public executor to the ScheduledExecutorImpl it owns, which keeps
 * tasks, workers and locks out of the public header. Nothing is checked or locked here; that
 * happens in the implementation.
 */
#include "ScheduledExecutor.h"

#include "ScheduledExecutorImpl.h"

namespace vela {

ScheduledExecutor::ScheduledExecutor(int coreWorkers, int maxWorkers, const std::string& name)
    : impl(std::make_unique<ScheduledExecutorImpl>(coreWorkers, maxWorkers, name)) {}

// Defaulted here, where ScheduledExecutorImpl is complete: unique_ptr cannot delete an incomplete
// type.
ScheduledExecutor::~ScheduledExecutor() = default;

void ScheduledExecutor::enqueue(const std::function<void()>& fn, const std::string& name) {
    impl->enqueue(fn, name);
}

TaskHandle ScheduledExecutor::schedule(const std::function<void()>& fn, int delayMs, const std::string& name) {
    return impl->schedule(fn, delayMs, name);
}

TaskHandle ScheduledExecutor::schedulePeriodic(const std::function<void()>& fn, int initialDelayMs, int periodMs,
                                               const std::string& name) {
    return impl->schedulePeriodic(fn, initialDelayMs, periodMs, name);
}

// A handle from another executor, or of a task already removed, matches nothing, and the call
// returns without waiting.
void ScheduledExecutor::cancelTask(const TaskHandle& handle, bool wait) {
    impl->cancelTask(handle, wait);
}

void ScheduledExecutor::cancelAll(bool wait) {
    impl->cancelAll(wait);
}

void ScheduledExecutor::shutdown(bool wait) {
    impl->shutdown(wait);
}

int ScheduledExecutor::getActiveWorkers() const {
    return impl->getActiveWorkers();
}

void ScheduledExecutor::dumpStats(std::ostream& out) {
    impl->dumpStats(out);
}

void ScheduledExecutor::clearStats() {
    impl->clearStats();
}

void ScheduledExecutor::setWorkerTimeout(int ms) {
    impl->setWorkerTimeout(ms);
}

} // namespace vela
