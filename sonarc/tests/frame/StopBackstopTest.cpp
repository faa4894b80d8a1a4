// ctest-labels: threads
#include "StopBackstop.h"
#include "StopSignal.h"

#include "Eventually.h"

#include "Executors.h"
#include "ScheduledExecutor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vela::test::eventually;

/// What an expiry tells, then the status main's gives.
[[noreturn]] void report(const std::vector<std::string>& held, Clock::time_point signalled) {
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::fprintf(stderr, "%s held=%s after=%lld ms\n", stopRequested() ? "signalled" : "unsignalled",
                 held.empty() ? "" : held.front().c_str(), static_cast<long long>(after.count()));
    std::fflush(stderr);
    std::_Exit(2);
}

/// A worker of "src-io" that never lets go of its job.
void holdAWorker() {
    vela::Executors::createScheduledExecutor("src-io", 1, 1)
        ->enqueue(
            [] {
                while (true) {
                    std::this_thread::sleep_for(5ms);
                }
            },
            "teardown-main");
    while (vela::Executors::runningTasks().empty()) {
        std::this_thread::sleep_for(5ms);
    }
}

class StopBackstopTest : public ::testing::Test {
protected:
    StopBackstopTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each case runs in a child of its own: the stop flag is never cleared.
// Without a signal the bound never starts; from the signal, the backstop
// ends the process at the bound whatever the thread the signal landed on
// does, and names the job that held the stop.
TEST_F(StopBackstopTest, TheBoundRunsFromTheSignalWhateverMainDoes) {
    const struct {
        const char* name;
        /// What the signalled thread does after the signal.
        void (*afterSignal)();
    } cases[] = {
        {"main sleeps", [] { std::this_thread::sleep_for(60s); }},
        {"main blocks in a write nobody reads",
         [] {
             int fds[2];
             if (::pipe(fds) == 0) {
                 const std::string chunk(65536, 'x');
                 while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                installStopSignalHandlers();
                holdAWorker();
                static std::atomic<Clock::time_point> signalled{Clock::now() + 1h};
                const StopBackstop backstop(
                    300ms, [](const std::vector<std::string>& held) { report(held, signalled.load()); });
                std::this_thread::sleep_for(800ms); // past the bound: nothing yet
                signalled = Clock::now();
                ::raise(SIGTERM);
                c.afterSignal();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(2),
            // From the bound (300 ms) to under 2 s: a slow machine or a
            // sanitizer is late, a bound that does not hold is later still.
            "signalled held=executor.src-io: teardown-main after=([3-9][0-9][0-9]|1[0-9]{3}) ms");
    }
}

TEST_F(StopBackstopTest, DestroyedBeforeTheBoundItEndsNothing) {
    EXPECT_EXIT(
        {
            installStopSignalHandlers();
            ::raise(SIGTERM);
            {
                const StopBackstop backstop(300ms, [](const std::vector<std::string>& held) { report(held, {}); });
            }
            std::this_thread::sleep_for(700ms);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
