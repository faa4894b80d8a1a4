// ctest-labels: threads program
// ctest-timeout: 600
// ctest-long: SonarcStopTest.StopSignalAtFiftyRandomMomentsAlwaysEndsInOrder
#include "DeviceRoot.h"
#include "Eventually.h"
#include "PeerProcess.h"
#include "SonarcRun.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <thread>

using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kStopCalls{
    "write /sys/class/leds/korvel:led2:red/brightness 255",
    "write /sys/class/leds/korvel:led2:green/brightness 0",
};

std::vector<std::string> lastCalls(const DeviceRoot& root) {
    const std::vector<std::string> calls = root.calls();
    return calls.size() < 2 ? calls : std::vector<std::string>(calls.end() - 2, calls.end());
}

bool localApiListens(const DeviceRoot& root) {
    try {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", root.localApiPort()));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

TEST(SonarcStopTest, StopSignalEndsTheRunInOrder) {
    static const struct {
        const char* name;
        std::vector<int> signals;
        std::string caught;
    } cases[] = {
        {"SIGTERM", {SIGTERM}, "CAUGHT SIGNAL 15\n"},
        {"SIGINT", {SIGINT}, "CAUGHT SIGNAL 2\n"},
        // A second signal during the stop changes nothing.
        {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, "CAUGHT SIGNAL 15\nCAUGHT SIGNAL 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRoot root;
        auto run = SonarcRun::withFixture(root);
        // The local API is the last of start-up: the loop runs from here.
        ASSERT_TRUE(
            vela::test::eventually([&] { return localApiListens(root); }, 15s * sonarc::test::kSanitizerSlowdown))
            << run->describe();
        // Some passes of the loop first.
        std::this_thread::sleep_for(1500ms);
        const Clock::time_point signalled = Clock::now();
        run->process().sendSignal(c.signals[0]);
        if (c.signals.size() > 1) {
            ASSERT_TRUE(run->waitForLog("shutting down...", 2s)) << run->describe();
            run->process().sendSignal(c.signals[1]);
        }
        const vela::test::ExitStatus status = run->waitForExit(5s * sonarc::test::kSanitizerSlowdown);
        const auto took = Clock::now() - signalled;
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        // Nothing plays: the volume's ramp is not waited for, it runs beside
        // the sources' fade-out. A sanitized build exits several times slower
        // (9.3 s seen under the thread sanitizer on a loaded machine): there
        // the wait above bounds it.
        if (sonarc::test::kSanitizerSlowdown == 1) {
            EXPECT_LE(took, 2000ms);
        }
        EXPECT_EQ("creating default channel...\ngetting APP logger...\n" + c.caught, run->standardOutput());
        EXPECT_EQ(kStopCalls, lastCalls(root));
        const std::string log = run->log();
        const auto shuttingDown = log.find("(I) [main]  shutting down...");
        const auto shutDown = log.find("(I) [main]  player is shut down");
        EXPECT_NE(std::string::npos, shuttingDown) << log;
        EXPECT_LT(shuttingDown, shutDown) << log;
    }
}

// A stop signal at the very start of start-up ends it at its next step,
// without the pause of a playing stop.
TEST(SonarcStopTest, StopSignalDuringStartUpAbandonsTheRest) {
    DeviceRoot root;
    auto run = SonarcRun::withFixture(root);
    const pid_t pid = run->process().pid();
    ASSERT_TRUE(vela::test::eventually([&] { return sonarc::test::catchesSignal(pid, SIGTERM); }, 10s, 1ms));
    const Clock::time_point signalled = Clock::now();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(5s * sonarc::test::kSanitizerSlowdown);
    const auto took = Clock::now() - signalled;
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    if (sonarc::test::kSanitizerSlowdown == 1) {
        EXPECT_LT(took, 2000ms);
    }
    const std::string log = run->log();
    EXPECT_NE(std::string::npos, log.find("(N) [main]  stop signal during start-up: start-up abandoned")) << log;
    // Whichever step the signal came before, the orderly stop of a running
    // player never began.
    EXPECT_EQ(std::string::npos, log.find("shutting down...")) << log;
    EXPECT_EQ(kStopCalls, lastCalls(root));
}

// A stop signal that comes while the program loads, before its handlers are
// in place, waits for them instead of ending the process by its default
// action: start-up is abandoned in order. The signal is sent at the first
// look that finds it held and not handled yet; a run whose looks all came
// too late is stopped once handled, and another is started.
TEST(SonarcStopTest, StopSignalBeforeTheHandlersWaitsForThem) {
    int sentWhileHeld = 0;
    for (int attempt = 0; attempt < 20 && sentWhileHeld < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        DeviceRoot root;
        auto run = SonarcRun::withFixture(root);
        const pid_t pid = run->process().pid();
        bool held = false;
        const Clock::time_point giveUp = Clock::now() + 10s * sonarc::test::kSanitizerSlowdown;
        while (!held && Clock::now() < giveUp && !sonarc::test::catchesSignal(pid, SIGTERM)) {
            // Not the launcher's child before it runs env; not a thread's
            // start, which holds every signal for a moment.
            const bool isSonarc = vela::test::readTextFile("/proc/" + std::to_string(pid) + "/comm") == "sonarc\n";
            const sonarc::test::SignalMasks masks = sonarc::test::signalMasks(pid);
            held = isSonarc && masks.has(masks.blocked, SIGTERM) && masks.has(masks.blocked, SIGINT) &&
                   !masks.has(masks.blocked, SIGHUP) && !masks.has(masks.caught, SIGTERM);
            if (!held) {
                // Short: the window lasts as long as the libraries' constructors.
                std::this_thread::sleep_for(1ms);
            }
        }
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(5s * sonarc::test::kSanitizerSlowdown);
        ASSERT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        if (held) {
            ++sentWhileHeld;
            EXPECT_NE(std::string::npos, run->log().find("(N) [main]  stop signal during start-up: start-up abandoned"))
                << run->describe();
            EXPECT_NE(std::string::npos, run->standardOutput().find("CAUGHT SIGNAL 15\n"));
            EXPECT_EQ(kStopCalls, lastCalls(root));
        }
    }
    EXPECT_GE(sentWhileHeld, 1) << "the stop signals were never held before the handlers";
}

// Stop signals at random moments of start-up and of the first passes: every
// run ends in order, none hangs or dumps core. The moments count from when the
// handlers are in place; a signal before that ends any program by default.
void stopAtRandomMoments(int runs) {
    const int batch = 5;
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> delayMs(0, 500);
    for (int first = 0; first < runs; first += batch) {
        std::vector<std::unique_ptr<DeviceRoot>> roots;
        std::vector<std::unique_ptr<SonarcRun>> started;
        std::vector<int> delays;
        for (int i = 0; i < batch; ++i) {
            roots.push_back(std::make_unique<DeviceRoot>());
            started.push_back(SonarcRun::withFixture(*roots.back()));
            delays.push_back(delayMs(random));
        }
        std::vector<Clock::time_point> signalled(batch);
        std::vector<std::thread> senders;
        for (int i = 0; i < batch; ++i) {
            senders.emplace_back([&, i] {
                SonarcRun& run = *started[i];
                const pid_t pid = run.process().pid();
                vela::test::eventually([&] { return sonarc::test::catchesSignal(pid, SIGTERM); }, 10s);
                std::this_thread::sleep_for(std::chrono::milliseconds(delays[i]));
                signalled[i] = Clock::now();
                run.process().sendSignal(SIGTERM);
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        for (int i = 0; i < batch; ++i) {
            SCOPED_TRACE("run " + std::to_string(first + i) + ", SIGTERM after " + std::to_string(delays[i]) + " ms");
            const vela::test::ExitStatus status =
                started[i]->waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(
                    5s * sonarc::test::kSanitizerSlowdown - (Clock::now() - signalled[i])));
            // A signal can interrupt a start-up step's system call, which then
            // fails start-up in its orderly way.
            const bool failedStartUp =
                status.exitedWith(1) && started[i]->standardError().find("start-up failed: ") != std::string::npos;
            EXPECT_TRUE(status.exitedWith(0) || failedStartUp) << status.describe() << "\n" << started[i]->describe();
            EXPECT_NE(std::string::npos, started[i]->standardOutput().find("CAUGHT SIGNAL 15\n"));
        }
    }
}

TEST(SonarcStopTest, StopSignalAtRandomMomentsAlwaysEndsInOrder) {
    stopAtRandomMoments(10);
}

TEST(SonarcStopTest, StopSignalAtFiftyRandomMomentsAlwaysEndsInOrder) {
    stopAtRandomMoments(50);
}

} // namespace
