#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vela {

/// Where held writers of a connector or adapter wait. A writer waits for the
/// next release after it started waiting, so a spurious wake-up never lets it
/// through, and a release followed at once by a new hold still lets it go.
class WriterHold {
public:
    /// Waits until release() is called. Caller holds `lock` on `mutex`.
    void waitForRelease(std::unique_lock<std::mutex>& lock) {
        const std::uint64_t seen = generation;
        released.wait(lock, [&] { return generation != seen; });
    }
    /// Lets every waiting writer go. Caller holds `mutex`.
    void release() {
        ++generation;
        released.notify_all();
    }

    std::mutex mutex; ///< guards the owner's hold state and the wait

private:
    std::condition_variable released;
    std::uint64_t generation = 0; ///< Protected by mutex.
};

} // namespace vela
