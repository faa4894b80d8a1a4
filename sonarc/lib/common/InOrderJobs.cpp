#include "common/InOrderJobs.h"

#include "common/ExceptionText.h"

#include "Executors.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"

#include <Poco/Logger.h>

#include <deque>
#include <mutex>
#include <utility>

namespace {

void runLogged(const InOrderJobs::Job& job, const std::string& logName) {
    try {
        job();
    } catch (const std::exception& e) {
        Poco::Logger::get(logName).error("job failed: %s", vela::quotedText(exceptionText(e)));
    } catch (...) {
        Poco::Logger::get(logName).error("job failed: unknown exception");
    }
}

} // namespace

struct InOrderJobs::Queue {
    explicit Queue(std::string logName) : logName(std::move(logName)) {}

    void runAll() {
        for (;;) {
            Job job;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (pending.empty()) {
                    running = false;
                    return;
                }
                job = std::move(pending.front().first);
                name = std::move(pending.front().second);
                pending.pop_front();
            }
            // What a stop held by this worker names.
            vela::Executors::labelRunningTask(name);
            runLogged(job, logName);
            // What the job held goes here, outside the queue's lock.
            job = nullptr;
        }
    }

    const std::string logName;
    mutable std::mutex mutex;
    std::deque<std::pair<Job, std::string>> pending; // Protected by mutex.
    bool running = false;                            // Protected by mutex: a task runs or is queued.
};

InOrderJobs::InOrderJobs(ExecutorSource executor, std::string logName)
    : executor(std::move(executor)),
      queue(std::make_shared<Queue>(std::move(logName))) {}

void InOrderJobs::add(Job job, const std::string& name) {
    vela::ScheduledExecutor& target = executor();
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->pending.emplace_back(std::move(job), name);
        if (queue->running) {
            return;
        }
        queue->running = true;
    }
    try {
        target.enqueue([q = queue] { q->runAll(); }, name);
    } catch (...) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->running = false;
        queue->pending.clear();
        throw;
    }
}

bool InOrderJobs::idle() const {
    std::lock_guard<std::mutex> lock(queue->mutex);
    return !queue->running && queue->pending.empty();
}

void InOrderJobs::schedule(Job job, int delayMs, const std::string& name) {
    static_cast<void>(executor().schedule([job = std::move(job), logName = queue->logName] { runLogged(job, logName); },
                                          delayMs, name));
}
