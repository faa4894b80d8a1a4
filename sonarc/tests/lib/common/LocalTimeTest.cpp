// ctest-labels: portable
#include "TriggerRig.h"

#include "common/LocalTime.h"

#include <gtest/gtest.h>

namespace {

using namespace trigger_rig;

struct LocalCase {
    const char* zone;
    int year, month, day, hour, minute;
};

// Ordinary times, times in spring-forward gaps and in repeated autumn hours.
const LocalCase LOCAL_CASES[] = {
    {"Europe/Berlin", 2024, 3, 31, 1, 59},
    {"Europe/Berlin", 2024, 3, 31, 2, 0},
    {"Europe/Berlin", 2024, 3, 31, 2, 30},
    {"Europe/Berlin", 2024, 3, 31, 3, 0},
    {"Europe/Berlin", 2024, 10, 27, 2, 0},
    {"Europe/Berlin", 2024, 10, 27, 2, 30},
    {"Europe/Berlin", 2024, 10, 27, 3, 0},
    {"America/New_York", 2024, 3, 10, 2, 30},
    {"America/New_York", 2024, 11, 3, 1, 30},
    {"Australia/Lord_Howe", 2024, 4, 7, 1, 45},
    {"Australia/Lord_Howe", 2024, 10, 6, 2, 15},
    {"Australia/Lord_Howe", 2024, 10, 6, 2, 30},
    {"UTC", 2024, 2, 29, 12, 0},
};

TEST(LocalTimeTest, LocalToUtcMatchesTheWallClockWalk) {
    for (const auto& c : LOCAL_CASES) {
        ZoneScope zone(c.zone);
        EXPECT_EQ(iso(localToUtc(c.year, c.month, c.day, c.hour, c.minute, 0)),
                  iso(firstInstantAtOrAfter(c.year, c.month, c.day, c.hour, c.minute)))
            << c.zone << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
    }
}

TEST(LocalTimeTest, GapsGiveTheFirstInstantAfterAndRepeatsTheEarlierOne) {
    ZoneScope zone("Europe/Berlin");
    EXPECT_EQ(iso(localToUtc(2024, 3, 31, 2, 30, 0)), "2024-03-31T01:00:00Z");
    EXPECT_EQ(iso(localToUtc(2024, 10, 27, 2, 30, 0)), "2024-10-27T00:30:00Z");
}

TEST(LocalTimeTest, LocalTimeCarriesTheExactOffsetOfItsInstant) {
    ZoneScope zone("Australia/Lord_Howe");
    // Half-hour daylight saving: +11:00 in summer, +10:30 in winter.
    const Poco::LocalDateTime summer = localTimeAt(seconds(1704067200)); // 2024-01-01T00:00:00Z
    EXPECT_EQ(summer.tzd(), 39600);
    EXPECT_EQ(summer.hour(), 11);
    EXPECT_EQ(summer.utc().timestamp(), seconds(1704067200));
    const Poco::LocalDateTime winter = localTimeAt(seconds(1719792000)); // 2024-07-01T00:00:00Z
    EXPECT_EQ(winter.tzd(), 37800);
    EXPECT_EQ(winter.minute(), 30);
}

} // namespace
