#pragma once

#include <chrono>

namespace vela {

/// When to try again after failures: `first` after the first one, twice as
/// long after each further one, at most `longest`; a success starts over.
/// One thread.
class RetryBackoff {
public:
    using Clock = std::chrono::steady_clock;

    RetryBackoff(Clock::duration first, Clock::duration longest) noexcept : first(first), longest(longest) {}

    /// Counts a failure at `now`; the next attempt is due one delay later.
    void failed(Clock::time_point now = Clock::now()) noexcept;
    void succeeded() noexcept {
        delay = Clock::duration::zero();
        nextAttempt = Clock::time_point();
    }
    /// True before the first failure and after a success.
    bool due(Clock::time_point now = Clock::now()) const noexcept { return now >= nextAttempt; }
    /// When the next attempt is due.
    Clock::time_point next() const noexcept { return nextAttempt; }

private:
    Clock::duration first;
    Clock::duration longest;
    Clock::duration delay = Clock::duration::zero();
    Clock::time_point nextAttempt;
};

} // namespace vela
