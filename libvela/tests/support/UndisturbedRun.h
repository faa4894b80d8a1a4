#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace vela::test {

/// Runs `attempt` until `disturbed` (asked after each run) does not mark it,
/// `attempts` times at most. A run that a busy machine disturbed (a device
/// underran: its writer or the sound server held off past the buffer) proves
/// nothing either way: its failures are dropped and it runs again. The last
/// run's failures stand, disturbed or not, so a fault that disturbs every run
/// still fails. Failures are gathered on the calling thread only.
template <typename Attempt, typename Disturbed>
void runUntilUndisturbed(int attempts, Attempt attempt, Disturbed disturbed) {
    for (int run = 1;; ++run) {
        ::testing::TestPartResultArray results;
        bool wasDisturbed = false;
        {
            ::testing::ScopedFakeTestPartResultReporter gather(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            attempt();
            wasDisturbed = disturbed();
        }
        if (!wasDisturbed || run == attempts) {
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& result = results.GetTestPartResult(i);
                if (result.failed()) {
                    ADD_FAILURE_AT(result.file_name() ? result.file_name() : "?", result.line_number())
                        << result.message();
                }
            }
            return;
        }
        std::printf("run %d disturbed by the machine: run again\n", run);
    }
}

} // namespace vela::test
