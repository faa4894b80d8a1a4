#include "common/InOrderJobs.h"

#include "common/ExceptionText.h"

#include "Exception.h"
#include "Executors.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cstdint>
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
    struct Pending {
        Job job;
        std::string name;
        std::uint64_t serial;
    };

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
                job = std::move(pending.front().job);
                name = std::move(pending.front().name);
                pending.pop_front();
            }
            // What a stop held by this worker names.
            vela::Executors::labelRunningTask(name);
            runLogged(job, logName);
            // What the job held goes here, outside the queue's lock.
            job = nullptr;
        }
    }

    /// Takes the job that `serial` names out of the queue, unless it started.
    Job withdraw(std::uint64_t serial) {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [serial](const Pending& each) { return each.serial == serial; });
        if (it == pending.end()) {
            return nullptr;
        }
        Job job = std::move(it->job);
        pending.erase(it);
        return job;
    }

    const std::string logName;
    mutable std::mutex mutex;
    std::deque<Pending> pending;  // Protected by mutex.
    std::uint64_t lastSerial = 0; // Protected by mutex.
    bool running = false;         // Protected by mutex: a task runs or is queued.
    bool closed = false;          // Protected by mutex.
};

InOrderJobs::InOrderJobs(ExecutorSource executor, std::string logName)
    : executor(std::move(executor)),
      queue(std::make_shared<Queue>(std::move(logName))) {}

void InOrderJobs::add(Job job, const std::string& name) {
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->closed) {
            throw vela::InvalidStateException("the job queue is closed");
        }
        serial = ++queue->lastSerial;
        queue->pending.push_back(Queue::Pending{std::move(job), name, serial});
        if (queue->running) {
            return;
        }
        queue->running = true;
    }
    try {
        executor().enqueue([q = queue] { q->runAll(); }, name);
    } catch (...) {
        // Jobs other threads queued meanwhile stay, for the next add to run;
        // this one goes, with what it holds, outside the queue's lock.
        static_cast<void>(queue->withdraw(serial));
        throw;
    }
}

bool InOrderJobs::idle() const {
    std::lock_guard<std::mutex> lock(queue->mutex);
    return !queue->running && queue->pending.empty();
}

std::size_t InOrderJobs::close() {
    std::deque<Queue::Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->closed = true;
        dropped.swap(queue->pending);
    }
    // What the dropped jobs hold goes outside the queue's lock.
    return dropped.size();
}

void InOrderJobs::schedule(Job job, int delayMs, const std::string& name) {
    static_cast<void>(executor().schedule([job = std::move(job), logName = queue->logName] { runLogged(job, logName); },
                                          delayMs, name));
}
