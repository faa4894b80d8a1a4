#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vela {

/// Ends a download that is too slow to be worth waiting for: less than
/// MIN_BYTES within one window. A peer that sends a byte now and then keeps
/// every read within its time-out; only a rule on the rate ends it.
class LowSpeedRule {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint64_t MIN_BYTES = 1024;
    static constexpr std::chrono::seconds WINDOW{30};

    /// Starts the first window now.
    explicit LowSpeedRule(std::chrono::milliseconds window = WINDOW) : window(window), windowStart(Clock::now()) {}

    /// Counts `n` bytes received; once a window has had MIN_BYTES, the next
    /// one starts.
    void arrived(std::uint64_t n) {
        windowBytes += n;
        if (windowBytes >= MIN_BYTES) {
            windowStart = Clock::now();
            windowBytes = 0;
        }
    }

    /// When the download is too slow unless the window's bytes come first:
    /// no read waits past it.
    Clock::time_point deadline() const { return windowStart + window; }

    /// "less than 1 KiB in 30 s"
    static std::string describe(std::chrono::milliseconds window) {
        const std::string duration = window.count() % 1000 == 0 ? std::to_string(window.count() / 1000) + " s"
                                                                : std::to_string(window.count()) + " ms";
        return "less than " + std::to_string(MIN_BYTES / 1024) + " KiB in " + duration;
    }

private:
    std::chrono::milliseconds window;
    Clock::time_point windowStart;
    std::uint64_t windowBytes = 0;
};

} // namespace vela
