// ctest-labels: portable
#include "RetryBackoff.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vela::RetryBackoff;

TEST(RetryBackoffTest, DelaysDoubleUpToTheLongestAndASuccessStartsOver) {
    enum Event { FAIL, SUCCEED };
    static const struct {
        std::chrono::milliseconds at;
        Event event;
        std::chrono::milliseconds nextAfterStart;
    } steps[] = {
        {0ms, FAIL, 100ms},      {100ms, FAIL, 300ms},     {300ms, FAIL, 700ms},    {700ms, FAIL, 1500ms},
        {1500ms, FAIL, 3100ms},  {3100ms, FAIL, 6300ms},   {6300ms, FAIL, 11300ms}, {11300ms, FAIL, 16300ms},
        {16300ms, SUCCEED, 0ms}, {20000ms, FAIL, 20100ms}, {20050ms, SUCCEED, 0ms},
    };
    const auto start = RetryBackoff::Clock::now();
    RetryBackoff backoff(100ms, 5s);
    EXPECT_TRUE(backoff.due(start));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        if (s.event == FAIL) {
            backoff.failed(start + s.at);
            EXPECT_EQ(backoff.next(), start + s.nextAfterStart);
            EXPECT_FALSE(backoff.due(start + s.nextAfterStart - 1ms));
            EXPECT_TRUE(backoff.due(start + s.nextAfterStart));
        } else {
            backoff.succeeded();
            EXPECT_TRUE(backoff.due(start + s.at));
        }
    }
}

TEST(RetryBackoffTest, AConstantDelayWhenFirstIsTheLongest) {
    const auto start = RetryBackoff::Clock::now();
    RetryBackoff backoff(1s, 1s);
    for (int i = 0; i < 4; ++i) {
        backoff.failed(start + i * 1s);
        EXPECT_EQ(backoff.next(), start + (i + 1) * 1s);
    }
}

} // namespace
