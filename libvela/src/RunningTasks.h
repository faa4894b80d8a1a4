#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vela {

/// What the executors' workers run at this moment, process-wide, for a stop
/// that must say what holds it. Each thread that runs tasks writes a slot of
/// its own, under the slot's lock, which only a reader shares: a run takes no
/// allocation and no lock another worker takes. The list of slots is locked
/// only when a thread runs its first task or ends, and by a reader; it can be
/// read while an executor is being joined.
class RunningTasks {
public:
    static RunningTasks& instance();

    /// Lists "<executor>: <task>" for its life, on the thread that runs it
    /// (one at a time on a thread). Names past kNameBytes - 1 bytes are cut.
    class Scope {
    public:
        Scope(const std::string& executor, const std::string& task);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    /// Renames the task the calling thread runs; nothing off a worker.
    void relabel(const std::string& task);
    std::vector<std::string> list() const;

    static constexpr std::size_t kNameBytes = 96;

private:
    struct Slot;
    friend struct SlotLease;
    Slot* lease();
    void release(Slot* slot);

    mutable std::mutex mutex;
    /// Protected by mutex; a slot is never freed, only handed to another thread.
    std::vector<std::unique_ptr<Slot>> slots;
};

} // namespace vela
