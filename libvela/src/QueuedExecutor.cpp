#include "QueuedExecutor.h"

#include "LibraryLogger.h"
#include "QuotedText.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace vela {

namespace {

constexpr int kMaxThreads = 16;
constexpr int kIdleTimeSeconds = 60;

} // namespace

class QueuedExecutor::Impl : public Poco::Runnable {
public:
    // The pool's constructor throws for a count outside 1..16, before any thread exists.
    explicit Impl(int threads) : pool(threads, kMaxThreads, kIdleTimeSeconds) {}

    ~Impl() override { stop(); }

    void startWorkers(int threads) {
        for (int i = 0; i < threads; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++workersInRun;
            }
            try {
                pool.start(*this);
            } catch (...) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    --workersInRun;
                }
                stop();
                throw;
            }
        }
    }

    void enqueue(const std::function<void()>& job) {
        auto shared = std::make_shared<std::function<void()>>(job);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                // From a dropped job's destructor: nothing would run it.
                return;
            }
            queue.push_back(std::move(shared));
        }
        jobAvailable.notify_one();
    }

    void run() override {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            jobAvailable.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) {
                break;
            }
            std::shared_ptr<std::function<void()>> job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            runJob(*job);
            job.reset();
            lock.lock();
        }
        --workersInRun;
        workersLeft.notify_all();
    }

private:
    static void runJob(const std::function<void()>& job) {
        // A throwing job must not end its worker: later jobs would never run.
        try {
            job();
        } catch (const std::exception& e) {
            libraryLogger().error(Poco::format("queued job failed: %s", vela::quotedText(e.what())));
        } catch (...) {
            libraryLogger().error("queued job failed: unknown exception");
        }
    }

    void stop() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            stopping = true;
            jobAvailable.notify_all();
            // stopAll gives up on a busy thread after a while and returns while
            // it still runs this object: wait for every worker to leave run().
            workersLeft.wait(lock, [this] { return workersInRun == 0; });
        }
        pool.stopAll();
        // Dropped jobs are destroyed unlocked: what they own may enqueue here.
        std::deque<std::shared_ptr<std::function<void()>>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dropped.swap(queue);
        }
    }

    std::mutex mutex;
    std::condition_variable jobAvailable;
    std::condition_variable workersLeft;
    bool stopping = false; ///< Protected by mutex.
    int workersInRun = 0;  ///< Started workers that have not left run(); protected by mutex.
    Poco::ThreadPool pool;
    std::deque<std::shared_ptr<std::function<void()>>> queue; ///< Protected by mutex.
};

QueuedExecutor::QueuedExecutor(int threads) : impl(std::make_unique<Impl>(threads)) {
    impl->startWorkers(threads);
}

QueuedExecutor::~QueuedExecutor() = default;

void QueuedExecutor::enqueue(const std::function<void()>& job) {
    impl->enqueue(job);
}

} // namespace vela
