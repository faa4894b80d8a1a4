// ctest-labels: e2e
// ctest-timeout: 300
// The weekly schedule at the speaker and at the GPIO output: sonarc runs on
// a clock faked by libfaketime (wall time only; the steady clock stays real)
// in UTC, playing a 440 Hz icecast2 mount.
#include "PlayingDevice.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::Mount;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const Mount& kA = sonarc::test::kMountA;
const char* const kGpioOn = "write /sys/class/gpio/gpio17/value 1";
const char* const kGpioOff = "write /sys/class/gpio/gpio17/value 0";
const char* const kUnsetClock = "local time apppears to be unset (year=1970)";
const char* const kPlaySafe = "Play it safe and assume INACTIVE.";

/// 672 quarter hours from Sunday 00:00, '1' where active.
std::string scheduleActiveAt(std::size_t index) {
    std::string schedule(7 * 24 * 4, '0');
    schedule[index] = '1';
    return schedule;
}

/// The environment that starts sonarc at `start` (FAKETIME's "@" form) in UTC.
std::vector<std::string> fakedClock(const std::string& start) {
    std::vector<std::string> environment{"TZ=UTC", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                         "FAKETIME=@" + start, "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    if (vela::test::kSanitized && !vela::test::kThreadSanitized) {
        // The preloaded library comes ahead of the address sanitizer's runtime.
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                              "verify_asan_link_order=0");
    }
    return environment;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

class ScheduleTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~ScheduleTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    /// Plays channel A (fed before) with `schedule` from a clock started at `clockStart`.
    void startOn(const std::string& schedule, const std::string& clockStart) {
        configure(url(kA), "", "100", "\toption schedule '" + schedule + "'\n");
        writeList({channelJson(kA)});
        writeCurrent(channelJson(kA));
        start(fakedClock(clockStart));
    }
    /// When sonarc's faked clock reads `secondsFromTen` past 10:00, at the
    /// latest, judged by the stamp of its first log line: on a loaded machine
    /// seconds pass between the launch and the program's first clock reading.
    Clock::time_point whenSonarcReads(int secondsFromTen) {
        const auto seen = run->waitForFirstLine(30s);
        EXPECT_TRUE(seen) << run->describe();
        int year = 0, month = 0, day = 0, hour = 0, minute = 0;
        double second = 0;
        const int fields =
            std::sscanf(run->log().c_str(), "%d/%d/%d %d:%d:%lf", &year, &month, &day, &hour, &minute, &second);
        EXPECT_EQ(6, fields) << run->describe();
        EXPECT_EQ(10, hour) << run->describe();
        const double stamped = (hour - 10) * 3600.0 + minute * 60.0 + second;
        return seen.value_or(Clock::now()) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsFromTen - stamped));
    }
    bool called(const std::string& call) const {
        const std::vector<std::string> calls = root.calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

// Monday 10:00 to 10:14 only: the device starts active in that quarter hour,
// plays, and at 10:15 mutes, then switches its GPIO output off.
TEST_F(ScheduleTest, QuarterHourEndMutesThenSwitchesTheOutputOff) {
    // 2024-05-06 is a Monday: quarter hour 1 * 96 + 10 * 4 = 136. Sanitized
    // programs start slower, so their clock starts further ahead of 10:15.
    const int lead = 30 * kSlowdown;
    const int fromTen = 15 * 60 - lead;
    char start[32];
    std::snprintf(start, sizeof start, "2024-05-06 10:%02d:%02d", fromTen / 60, fromTen % 60);
    feed({kA});
    startOn(scheduleActiveAt(136), start);
    const Clock::time_point started = Clock::now();
    const Clock::time_point quarterEnd = whenSonarcReads(15 * 60);

    EXPECT_TRUE(eventually([&] { return called(kGpioOn); }, 10s * kSlowdown)) << run->describe();
    std::this_thread::sleep_until(quarterEnd - 5s * kSlowdown);
    const double full = levelNow(kA.hz);
    ASSERT_GT(full, -25.0) << run->describe();
    EXPECT_FALSE(called(kGpioOff));

    const auto inactiveWait =
        std::chrono::duration_cast<std::chrono::milliseconds>(quarterEnd + 5s * kSlowdown - Clock::now());
    ASSERT_TRUE(run->waitForLog("scheduler state: state=INACTIVE", inactiveWait)) << run->describe();
    const double inactiveAt = recorded();
    EXPECT_GT(Clock::now() - started, (lead - 1) * 1s);
    EXPECT_TRUE(eventually([&] { return called(kGpioOff); }, 5s * kSlowdown)) << run->describe();
    std::this_thread::sleep_for(3s);
    const double silentAt = band(kA.hz).firstBelow(inactiveAt - 0.5, -40.0);
    ASSERT_GT(silentAt, 0) << run->describe();
    if (sonarc::test::kTimingHolds) {
        EXPECT_LT(silentAt - inactiveAt, 2.5);
    }
    EXPECT_LT(levelNow(kA.hz), -40.0);

    const std::vector<std::string> calls = root.calls();
    const auto on = std::find(calls.begin(), calls.end(), kGpioOn);
    EXPECT_NE(calls.end(), std::find(on, calls.end(), kGpioOff)) << ::testing::PrintToString(calls);
}

// A clock that was never set (1970): a valid schedule is inactive, says so
// every second, and keeps the device silent; an empty one plays.
TEST_F(ScheduleTest, UnsetClockSilencesAValidScheduleOnly) {
    struct Case {
        const char* name;
        std::string schedule;
        bool plays;
    };
    // The empty one first: the log of its run must not show the warnings.
    const Case cases[] = {
        {"empty", "", true},
        {"valid", std::string(7 * 24 * 4, '1'), false},
    };
    feed({kA});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOn(c.schedule, "1970-01-02 12:00:00");
        if (c.plays) {
            EXPECT_TRUE(plays(kA, 25s)) << run->describe();
            EXPECT_EQ(std::string::npos, run->log().find(kUnsetClock));
        } else {
            // Logged as the start ends, which a loaded machine stretched past 5 s.
            ASSERT_TRUE(run->waitForLog(kPlaySafe, 30s * kSlowdown)) << run->describe();
            // The channel's source plays into the muted output.
            ASSERT_TRUE(run->waitForLog("BG source MAIN(300) started: trackId=", 25s * kSlowdown)) << run->describe();
            const std::string before = run->log();
            const double recordedBefore = recorded();
            std::this_thread::sleep_for(5s);
            const std::string after = run->log();
            // 4 s of it within the 5 s, or soon after where a busy machine
            // held the writer off; a device left unfed records nothing.
            EXPECT_TRUE(eventually([&] { return recorded() - recordedBefore > 4.0; }, 5s))
                << "the muted device plays silence: " << recorded() - recordedBefore << " s";
            for (const char* warning : {kUnsetClock, kPlaySafe}) {
                const std::size_t lines = occurrences(after, warning) - occurrences(before, warning);
                EXPECT_GE(lines, 4u) << warning;
                EXPECT_LE(lines, 6u) << warning;
            }
            EXPECT_LT(levelNow(kA.hz), -60.0) << run->describe();
            EXPECT_TRUE(called(kGpioOff));
            EXPECT_FALSE(called(kGpioOn));
        }
        const vela::test::ExitStatus status = stop();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
        root.clearCalls();
    }
}

} // namespace
