// ctest-labels: portable
#include "TriggerRig.h"

#include "common/PassClock.h"
#include "common/WeeklyPatternTrigger.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace trigger_rig;

/// Clocks the test moves by hand.
struct FakeClocks {
    // Counted in microseconds: pass() adds 1000000 for each steady second, while utc below counts
    // whole seconds.
    std::int64_t steady = 0;
    std::time_t utc = 0;
    // Both lambdas capture this, so the object must stay in place and outlive the PassClock that
    // reads through them.
    PassClock::Clocks clocks() {
        return {[this] { return steady; }, [this] { return seconds(utc); }};
    }
    // Moves both clocks independently. A wallSeconds that differs from steadySeconds imitates
    // someone setting the wall clock during the pass, and a negative one turns it back.
    void pass(std::time_t wallSeconds, std::int64_t steadySeconds = 10) {
        utc += wallSeconds;
        steady += steadySeconds * 1000000;
    }
};

TEST(PassClockTest, TellsJumpsOfWholeMinutesFromSmallSettings) {
    ZoneScope zone("Europe/Berlin");
    const struct {
        // The expected minutes match the wall time between two passes, 10 + setting, divided by 60
        // and truncated towards zero: -3600 gives -3590 / 60 = -59, 50 gives exactly 1, and 49
        // gives 59 / 60 = 0, which is no jump.
        std::time_t setting; // seconds the wall clock is set during a 10 s pass
        bool jumped;
        const char* logged;
    } cases[] = {
        {3600, true, "time jump detected. difference=60 minutes. signaling triggers."},
        {-3600, true, "time jump detected. difference=-59 minutes. signaling triggers."},
        {50, true, "time jump detected. difference=1 minutes. signaling triggers."},
        {-70, true, "time jump detected. difference=-1 minutes. signaling triggers."},
        {49, false, nullptr},
        {-69, false, nullptr},
    };
    for (const auto& c : cases) {
        vela::test::LogCapture log;
        FakeClocks fake;
        fake.utc = 1717236000; // 2024-06-01T10:00:00Z
        PassClock clock(fake.clocks());
        fake.pass(10);
        EXPECT_FALSE(clock.nextPass().timeJumped);
        fake.pass(10 + c.setting);
        const TriggerContext context = clock.nextPass();
        EXPECT_EQ(context.timeJumped, c.jumped) << c.setting;
        EXPECT_FALSE(context.offsetChanged) << c.setting;
        EXPECT_EQ(log.count("time jump detected", Poco::Message::PRIO_NOTICE), c.logged ? 1 : 0) << log.dump();
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        }
        // An ordinary pass after the setting must be quiet, so one jump is reported for one pass
        // only.
        fake.pass(10);
        EXPECT_FALSE(clock.nextPass().timeJumped) << c.setting;
    }
}

TEST(PassClockTest, ADaylightSavingChangeIsAnOffsetChangeNotAJump) {
    const struct {
        const char* zone;
        std::time_t change; // UTC instant of the change
        const char* logged;
    } cases[] = {
        {"Europe/Berlin", 1711846800, "local time offset changed. difference=60 minutes."},       // 2024-03-31T01:00Z
        {"Europe/Berlin", 1729990800, "local time offset changed. difference=-60 minutes."},      // 2024-10-27T01:00Z
        {"Australia/Lord_Howe", 1728142200, "local time offset changed. difference=30 minutes."}, // 2024-10-05T15:30Z
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        vela::test::LogCapture log;
        FakeClocks fake;
        // Starting 15 s early puts the first pass 5 s before the change and the second 5 s after
        // it, so only the second one crosses it.
        fake.utc = c.change - 15;
        PassClock clock(fake.clocks());
        fake.pass(10);
        EXPECT_FALSE(clock.nextPass().offsetChanged);
        fake.pass(10);
        const TriggerContext context = clock.nextPass();
        EXPECT_TRUE(context.offsetChanged) << c.zone;
        // UTC moved by just 10 s here; only the local offset differs.
        EXPECT_FALSE(context.timeJumped) << c.zone;
        EXPECT_EQ(log.count(c.logged, Poco::Message::PRIO_NOTICE), 1) << log.dump();
        fake.pass(10);
        EXPECT_FALSE(clock.nextPass().offsetChanged);
    }
}

TEST(PassClockTest, ANewZoneIsSeenOnTheNextPass) {
    ZoneScope zone("Europe/Berlin");
    FakeClocks fake;
    fake.utc = 1717236000;
    PassClock clock(fake.clocks());
    // Set after the clock is constructed, so the new zone can only be noticed in nextPass().
    // 10:00:10Z is 12:00:10 in Berlin but 06:00:10 in New York.
    setenv("TZ", "America/New_York", 1);
    fake.pass(10);
    const TriggerContext context = clock.nextPass();
    EXPECT_TRUE(context.offsetChanged);
    EXPECT_EQ(context.now.hour(), 6);
}

TEST(PassClockTest, TriggersSkipPointsAJumpPassedAndMayRefireAfterAJumpBack) {
    ZoneScope zone("Europe/Berlin");
    // Points every 10 minutes from 10:00 to 12:00 local (08:00Z to 10:00Z on 2024-06-01).
    const std::time_t ten = 1717228800;
    const struct {
        const char* name;
        // Compared for equality in the loop, so it must lie on the grid of 10 s steps from ten -
        // 5, or the setting is never applied.
        std::time_t jumpAt;  // wall time of the pass before the setting
        std::time_t setting; // seconds added to the wall clock
        int fired;           // firings until 12:05 local
    } cases[] = {
        // 13 points (count 12 plus the start) after the first pass at 09:59:55; an hour
        // forward at 10:30:05 skips 10:40 to 11:30, one back at 11:30:05 repeats them.
        {"forward an hour", ten + 1805, 3600, 13 - 6},
        {"back an hour", ten + 5405, -3600, 13 + 6},
        {"forward 49 s unnoticed", ten + 1805, 49, 13},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> params{{"startMin", "0"},
                                                  {"startHour", "10"},
                                                  {"triggerCount", "12"},
                                                  {"triggerInterval", "600"},
                                                  {"repeatDaysOfWeek", "SAT"}};
        WeeklyPatternTrigger trigger("s", params);
        auto counter = attachCounter(trigger);
        FakeClocks fake;
        fake.utc = ten - 5;
        PassClock clock(fake.clocks());
        // Evaluated once at 09:59:55, before the first point, so that the 10:00 point falls
        // between two passes.
        trigger.evaluate(clock.nextPass());
        bool jumped = false;
        while (fake.utc < ten + 7500) {
            // The jumped flag limits the setting to one pass. Going back an hour from 11:30:05
            // leads to 10:30:15, and the clock later reaches 11:30:05 again; without the flag it
            // would be set back each time and the loop would never end.
            const bool jumpNow = !jumped && fake.utc == c.jumpAt;
            jumped = jumped || jumpNow;
            fake.pass(jumpNow ? 10 + c.setting : 10);
            trigger.evaluate(clock.nextPass());
        }
        EXPECT_EQ(counter->runs, c.fired) << c.name;
    }
}

} // namespace
