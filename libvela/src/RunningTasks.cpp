/*
 * Keeps a process-wide record of which task each worker thread is running, so that another thread
 * can list them. The first Scope on a thread leases it a slot through the thread-local lease; each
 * Scope then fills in the names and marks the slot busy, and its destructor clears the mark. The
 * lease outlasts the Scopes and goes back when the thread ends.
 */
#include "RunningTasks.h"

#include <algorithm>
#include <cstring>

namespace vela {

struct RunningTasks::Slot {
    /// The owner's writes against a reader's copy.
    std::mutex mutex;
    bool busy = false;
    char executor[kNameBytes] = {};
    char task[kNameBytes] = {};
    /// Protected by RunningTasks::mutex.
    bool leased = false;
};

namespace {

template <std::size_t N> void copyName(char (&to)[N], const std::string& from) {
    // One byte is kept for the terminator: with N = 96, a 200-byte name is cut to 95 bytes and
    // to[95] is zero.
    const std::size_t length = std::min(from.size(), N - 1);
    std::memcpy(to, from.data(), length);
    to[length] = '\0';
}

} // namespace

/// The calling thread's slot, handed back when the thread ends.
struct SlotLease {
    RunningTasks::Slot* slot = nullptr;
    ~SlotLease() {
        if (slot != nullptr) {
            RunningTasks::instance().release(slot);
        }
    }
};

namespace {

thread_local SlotLease current;

} // namespace

RunningTasks& RunningTasks::instance() {
    // Never destroyed: a worker left at exit may still end its run.
    static RunningTasks* const tasks = new RunningTasks;
    return *tasks;
}

RunningTasks::Slot* RunningTasks::lease() {
    std::lock_guard<std::mutex> lock(mutex);
    // A slot left by an ended thread is reused first, so the list grows only when all slots are
    // leased.
    for (const auto& slot : slots) {
        if (!slot->leased) {
            slot->leased = true;
            return slot.get();
        }
    }
    slots.push_back(std::make_unique<Slot>());
    slots.back()->leased = true;
    return slots.back().get();
}

void RunningTasks::release(Slot* slot) {
    std::lock_guard<std::mutex> lock(mutex);
    slot->leased = false;
}

RunningTasks::Scope::Scope(const std::string& executor, const std::string& task) {
    if (current.slot == nullptr) {
        current.slot = instance().lease();
    }
    Slot& slot = *current.slot;
    std::lock_guard<std::mutex> lock(slot.mutex);
    copyName(slot.executor, executor);
    copyName(slot.task, task);
    slot.busy = true;
}

RunningTasks::Scope::~Scope() {
    Slot& slot = *current.slot;
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The names stay in the slot; busy alone decides whether list() shows them.
    slot.busy = false;
}

void RunningTasks::relabel(const std::string& task) {
    Slot* slot = current.slot;
    if (slot == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(slot->mutex);
    // A thread keeps its slot between runs, so having one does not mean a task is running.
    if (slot->busy) {
        copyName(slot->task, task);
    }
}

std::vector<std::string> RunningTasks::list() const {
    std::vector<std::string> running;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& slot : slots) {
        // Locks nest list first, then slot; the constructor has left lease() before it locks its
        // slot.
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        if (slot->busy) {
            running.push_back(std::string(slot->executor) + ": " + slot->task);
        }
    }
    return running;
}

} // namespace vela
