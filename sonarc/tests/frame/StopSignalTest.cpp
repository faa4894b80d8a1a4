// ctest-batch
#include "PeriodicDeadline.h"
#include "StopSignal.h"

#include "ConsoleWriter.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopSignalTest, DeadlinesAreDueStrictlyAfterAndReArmFromThePass) {
    const Clock::time_point t0{};
    PeriodicDeadline deadline(1s, t0);
    static const struct {
        Clock::duration now;
        bool due;
        Clock::duration next;
    } passes[] = {
        {999ms, false, 1s},         {1s, false, 1s},                               // not past yet
        {1s + 1ns, true, 2s + 1ns}, {2s, false, 2s + 1ns}, {5500ms, true, 6500ms}, // late: no catching up
        {6s, false, 6500ms},
    };
    for (const auto& pass : passes) {
        SCOPED_TRACE(std::to_string(pass.now.count()) + " ns");
        EXPECT_EQ(pass.due, deadline.due(t0 + pass.now));
        EXPECT_EQ(t0 + pass.next, deadline.deadline());
    }
}

// One program: the stop flag is never cleared, so the checks run in this order.
TEST(StopSignalTest, SignalWakesTheWaitAndIsReported) {
    installStopSignalHandlers();
    installStopSignalHandlers(); // harmless again

    auto started = Clock::now();
    waitForStop(started + 200ms);
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_FALSE(stopRequested());

    testing::internal::CaptureStdout();
    std::thread signaller([] {
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGINT);
    });
    started = Clock::now();
    waitForStop(started + 10s);
    const auto waited = Clock::now() - started;
    signaller.join();
    EXPECT_TRUE(stopRequested());
    EXPECT_LT(waited, 5s);
    ::raise(SIGTERM);
    // Printed by a thread of their own, on the console's queue: the handler writes nothing.
    waitForStopReports(Clock::now() + 5s);
    vela::ConsoleWriter::standardOutput().flush(Clock::now() + 5s);
    EXPECT_EQ("CAUGHT SIGNAL 2\nCAUGHT SIGNAL 15\n", testing::internal::GetCapturedStdout());

    // Once stopped, waits return at once.
    started = Clock::now();
    waitForStop(started + 10s);
    EXPECT_LT(Clock::now() - started, 1s);
}

} // namespace
