#pragma once

#include <atomic>
#include <chrono>

/// A deadline that ends the helpers waited for under it as their time-out
/// does (killed with what they started, HelperTimeoutException): the stop's
/// share for the helper a queue's job still waits for. Set from any thread,
/// also while a helper runs.
class HelperCut {
public:
    using Clock = std::chrono::steady_clock;

    /// Ends them at `deadline`, or at once when it has passed.
    void at(Clock::time_point deadline) noexcept;
    /// Clock::time_point::max() until at() was called.
    Clock::time_point deadline() const noexcept;

    /// While it lives, the helpers the calling thread runs with a time-out
    /// (Platform::run without its output) end at `cut`'s deadline too, if
    /// that is the earlier one. Scopes do not nest.
    class Scope {
    public:
        explicit Scope(const HelperCut& cut) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    /// The deadline of the calling thread's scope; max() outside one.
    static Clock::time_point current() noexcept;

private:
    std::atomic<Clock::rep> ticks{Clock::time_point::max().time_since_epoch().count()};
};
