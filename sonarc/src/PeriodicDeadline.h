#pragma once

#include <chrono>

/// A deadline of the main loop: due when the pass's time is strictly past it,
/// then re-armed one period after that time. A late pass stretches the
/// period; missed periods are not caught up.
class PeriodicDeadline {
public:
    using Clock = std::chrono::steady_clock;

    PeriodicDeadline(Clock::duration period, Clock::time_point start) : period(period), next(start + period) {}

    /// True when `now` is later than the deadline; the next one is then `now` + period.
    bool due(Clock::time_point now) {
        if (now <= next) {
            return false;
        }
        next = now + period;
        return true;
    }

    Clock::time_point deadline() const noexcept { return next; }

private:
    const Clock::duration period;
    Clock::time_point next;
};
