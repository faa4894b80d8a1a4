#include "common/InOrderJobs.h"

#include "ScheduledExecutor.h"

#include <deque>
#include <mutex>

struct InOrderJobs::Queue {
    explicit Queue(std::string name) : name(std::move(name)) {}

    void runAll() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (jobs.empty()) {
                    running = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                // The job's failure is its own; the queue goes on.
            }
        }
    }

    const std::string name;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs; // Protected by mutex.
    bool running = false;                   // Protected by mutex: a task runs or is queued.
};

InOrderJobs::InOrderJobs(std::string name) : queue(std::make_shared<Queue>(std::move(name))) {}

void InOrderJobs::add(vela::ScheduledExecutor& executor, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->jobs.push_back(std::move(job));
        if (queue->running) {
            return;
        }
        queue->running = true;
    }
    try {
        executor.enqueue([q = queue] { q->runAll(); }, queue->name);
    } catch (...) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->running = false;
        throw;
    }
}
