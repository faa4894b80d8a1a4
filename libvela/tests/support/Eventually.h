#pragma once

#include <chrono>
#include <thread>

namespace vela::test {

/// Polls `condition` every `period` until it holds or `timeout` has passed;
/// returns its last value.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(period);
    }
    return true;
}

/// How long `fn` took, in whole milliseconds.
template <typename Fn> std::chrono::milliseconds timed(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace vela::test
