#pragma once

#include <chrono>

namespace vela {

/// Thins out a message that can repeat on every frame or packet: its first
/// occurrence is logged at once, later ones are counted and reported at most
/// once per interval with the number left out. One thread; allocates nothing.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(10)) noexcept : interval(interval) {}

    /// Counts one occurrence at `now`. True when it is to be logged; then
    /// `leftOut` holds the occurrences not logged since the last one that was.
    bool count(Clock::time_point now, int& leftOut) noexcept;
    bool count(int& leftOut) noexcept { return count(Clock::now(), leftOut); }

private:
    Clock::duration interval;
    Clock::time_point lastLogged;
    bool loggedOnce = false;
    int notLogged = 0;
};

} // namespace vela
