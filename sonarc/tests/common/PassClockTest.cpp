// ctest-labels: portable
#include "TriggerRig.h"

#include "common/PassClock.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace trigger_rig;

/// Clocks the test moves by hand.
struct FakeClocks {
    // Counted in microseconds: pass() adds 1000000 for each second.
    std::int64_t steady = 0;
    std::time_t utc = 0;
    // Both lambdas read this object through its address, so it has to stay in place and outlive
    // the PassClock built on them.
    PassClock::Clocks clocks() {
        return {[this] { return steady; }, [this] { return seconds(utc); }};
    }
    // Moves the two clocks separately. A wall advance that differs from the steady one is what a
    // setting of the wall clock looks like.
    void pass(std::time_t wallSeconds, std::int64_t steadySeconds = 10) {
        utc += wallSeconds;
        steady += steadySeconds * 1000000;
    }
};

TEST(PassClockTest, TellsJumpsOfWholeMinutesFromSmallSettings) {
    ZoneScope zone("Europe/Berlin");
    // The logged figure matches the whole wall advance of the pass, its regular 10 s included, cut
    // towards zero to minutes. A setting of -3600 moves the wall by -3590 s, hence -59 minutes; 50
    // gives 60 s, exactly one minute; 49 and -69 give 59 s and -59 s, both zero and so no jump.
    const struct {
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
        // The next pass is measured from the time after the setting, so a jump is reported once.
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
        // The first pass ends 5 s before the change and the second 5 s after it, so the new offset
        // may show in the second one only.
        fake.utc = c.change - 15;
        PassClock clock(fake.clocks());
        fake.pass(10);
        EXPECT_FALSE(clock.nextPass().offsetChanged);
        fake.pass(10);
        const TriggerContext context = clock.nextPass();
        EXPECT_TRUE(context.offsetChanged) << c.zone;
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
    // The zone changes after the clock was built, so the pass has to read it anew: 10:00Z in June
    // is 12 o'clock in Berlin but 6 in New York.
    setenv("TZ", "America/New_York", 1);
    fake.pass(10);
    const TriggerContext context = clock.nextPass();
    EXPECT_TRUE(context.offsetChanged);
    EXPECT_EQ(context.now.hour(), 6);
}

} // namespace
