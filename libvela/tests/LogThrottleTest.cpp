// ctest-labels: portable
#include "LogThrottle.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, FirstAtOnceThenOneSummaryPerInterval) {
    static const struct {
        std::chrono::milliseconds at;
        bool logged;
        int leftOut;
    } steps[] = {
        {0ms, true, 0},      {1ms, false, 0},    {9999ms, false, 0}, {10000ms, true, 2},
        {10001ms, false, 0}, {25000ms, true, 1}, {60000ms, true, 0},
    };
    vela::LogThrottle throttle;
    const auto start = vela::LogThrottle::Clock::now();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        int leftOut = -1;
        EXPECT_EQ(s.logged, throttle.count(start + s.at, leftOut));
        if (s.logged) {
            EXPECT_EQ(s.leftOut, leftOut);
        }
    }
}

} // namespace
