#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vela {

/// A mutex whose waiters may give up at a deadline, built on a condition
/// variable: std::timed_mutex locks through pthread_mutex_clocklock, which
/// the thread sanitizer of our compiler does not see, so every unlock after a
/// timed lock reads as the unlock of an unlocked mutex. Usable with
/// std::unique_lock and std::lock_guard.
class DeadlineMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [this] { return !held; });
        held = true;
    }

    template <typename Clock, typename Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!released.wait_until(lock, deadline, [this] { return !held; })) {
            return false;
        }
        held = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        released.notify_one();
    }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
};

} // namespace vela
