// ctest-labels: portable
// Firing in local time across offset changes, month ends and year ends,
// driven by 10 s passes and compared with a wall-clock oracle.
#include "TriggerRig.h"

#include "common/WeeklyPatternTrigger.h"
#include "common/WeeklyTrigger.h"

#include <gtest/gtest.h>

#include <Poco/DateTime.h>
#include <Poco/Timespan.h>

namespace {

using namespace trigger_rig;

// Indexed by Poco's dayOfWeek(), which counts from 0 for Sunday, so Sunday must stay first: the
// year-end test uses one number both to pick the dates and to pick the word.
const char* const DAY_WORDS[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// A local wall-clock time; on a change day it may name a moment that occurs twice or not at all.
struct Clock {
    int hour, minute;
};

// The date is the day of the change itself. The test drives from noon the day before to noon the
// day after, so that one Sunday lies inside the window.
struct ChangeDay {
    const char* zone;
    int year, month, day;
    std::vector<Clock> times; // around and inside the changed hour
    Clock runStart;           // a run of 12 points every 10 minutes across the change
};

// Every row is a Sunday on which the local offset changes.
const ChangeDay CHANGE_DAYS[] = {
    {"Europe/Berlin", 2024, 3, 31, {{1, 30}, {2, 0}, {2, 30}, {3, 0}}, {1, 30}},
    {"Europe/Berlin", 2024, 10, 27, {{1, 30}, {2, 0}, {2, 30}, {3, 0}}, {1, 30}},
    {"America/New_York", 2024, 3, 10, {{1, 30}, {2, 30}, {3, 0}}, {1, 30}},
    {"America/New_York", 2024, 11, 3, {{1, 0}, {1, 30}, {2, 0}, {2, 30}, {3, 0}}, {0, 30}},
    {"Australia/Lord_Howe", 2024, 4, 7, {{1, 30}, {1, 45}, {2, 0}, {2, 30}, {3, 0}}, {1, 0}},
    {"Australia/Lord_Howe", 2024, 10, 6, {{1, 30}, {2, 0}, {2, 15}, {2, 30}, {3, 0}}, {1, 30}},
};

// Works on Poco's UTC dates, so no local offset change can bend a day, and months roll over:
// 2024-03-31 plus 1 is 2024-04-01.
Poco::DateTime shifted(int year, int month, int day, int days) {
    return Poco::DateTime(year, month, day) + Poco::Timespan(days, 0, 0, 0, 0);
}

// The result depends on the TZ in force, so a ZoneScope must be alive at the call.
std::time_t localNoon(const Poco::DateTime& date) {
    return firstInstantAtOrAfter(date.year(), date.month(), date.day(), 12, 0).epochTime();
}

/// The expected firing passes of daily runs: every point after the first pass.
std::vector<std::string> expectedDaily(const Poco::DateTime& first, const Poco::DateTime& last, Clock start, int count,
                                       int interval, std::time_t from, std::time_t to) {
    std::vector<Poco::Timestamp> passes;
    for (Poco::DateTime date = first; date <= last; date += Poco::Timespan(1, 0, 0, 0, 0)) {
        // The start is resolved afresh from wall time for each day. A skipped time moves to the
        // end of the gap: 02:30 in Berlin on 2024-03-31 becomes 03:00 local, 01:00 UTC. A repeated
        // time takes its first occurrence: 02:30 on 2024-10-27 is 00:30 UTC.
        const std::time_t begin =
            firstInstantAtOrAfter(date.year(), date.month(), date.day(), start.hour, start.minute).epochTime();
        for (int k = 0; k < count; ++k) {
            // Later points are elapsed seconds from the start, not wall times: 12 points every 600
            // s from 01:30 in Berlin on 2024-03-31 end 110 minutes later, at 04:20 local.
            const std::time_t point = begin + static_cast<std::time_t>(k) * interval;
            // Whole days also yield points outside the driven window, such as a 23:30 start on a
            // last day that ends at noon; no pass could match them.
            if (point > from && point <= to) {
                passes.push_back(passFor(seconds(point), from));
            }
        }
    }
    return isoList(passes);
}

std::map<std::string, std::string> dailyPattern(Clock start, int count, int interval) {
    return {{"startMin", std::to_string(start.minute)},
            {"startHour", std::to_string(start.hour)},
            {"triggerCount", std::to_string(count)},
            {"triggerInterval", std::to_string(interval)},
            {"repeatDaysOfWeek", "SUN,MON,TUE,WED,THU,FRI,SAT"}};
}

TEST(TriggerCalendarTest, EveryPointFiresOnceAcrossOffsetChanges) {
    for (const auto& row : CHANGE_DAYS) {
        ZoneScope zone(row.zone);
        const Poco::DateTime dayBefore = shifted(row.year, row.month, row.day, -1);
        const Poco::DateTime dayAfter = shifted(row.year, row.month, row.day, 1);
        const std::time_t from = localNoon(dayBefore);
        const std::time_t to = localNoon(dayAfter);
        const std::string where = std::string(row.zone) + " " + std::to_string(row.year) + "-" +
                                  std::to_string(row.month) + "-" + std::to_string(row.day);

        for (const Clock& time : row.times) {
            const std::string at = where + " " + std::to_string(time.hour) + ":" + std::to_string(time.minute);
            // A fresh trigger for each time, because drivePasses leaves its counter attached to
            // the one it drove.
            WeeklyPatternTrigger daily("s", dailyPattern(time, 1, 0));
            EXPECT_EQ(isoList(drivePasses(daily, from, to)), expectedDaily(dayBefore, dayAfter, time, 1, 0, from, to))
                << "daily pattern " << at;

            WeeklyTrigger weekly(
                "s",
                {{"weekDay", "SUN"}, {"hour", std::to_string(time.hour)}, {"minute", std::to_string(time.minute)}});
            // For a skipped time the slot is the first instant after the gap: 02:15 at Lord Howe
            // on 2024-10-06 gives 02:30.
            const Poco::Timestamp slot = firstInstantAtOrAfter(row.year, row.month, row.day, time.hour, time.minute);
            EXPECT_EQ(isoList(drivePasses(weekly, from, to)), isoList({passFor(slot, from)})) << "weekly " << at;
        }

        // The expected run has one point more than triggerCount: 11 here against 12 below.
        WeeklyPatternTrigger run("s", dailyPattern(row.runStart, 11, 600));
        EXPECT_EQ(isoList(drivePasses(run, from, to)),
                  expectedDaily(dayBefore, dayAfter, row.runStart, 12, 600, from, to))
            << "run of 12 " << where;
    }
}

TEST(TriggerCalendarTest, WeeklyTriggersFireOnceEveryWeekAcrossYearEnds) {
    ZoneScope zone("Europe/Berlin");
    const struct {
        Poco::DateTime first, last;
    } ranges[] = {
        {Poco::DateTime(2024, 12, 22), Poco::DateTime(2025, 1, 12)},
        {Poco::DateTime(2025, 12, 21), Poco::DateTime(2026, 1, 11)},
    };
    for (const auto& range : ranges) {
        // These days touch the year ends: 2024-12-31 is a Tuesday, 2025-01-01 and 2025-12-31 are
        // Wednesdays.
        for (int weekDay : {0, 2, 3, 6}) {
            const std::time_t from =
                firstInstantAtOrAfter(range.first.year(), range.first.month(), range.first.day(), 0, 0).epochTime();
            // The expected list below has no window filter, so the window must reach past 08:00 on
            // the last day, itself a Sunday.
            const std::time_t to =
                firstInstantAtOrAfter(range.last.year(), range.last.month(), range.last.day(), 23, 59).epochTime();
            std::vector<Poco::Timestamp> expected;
            for (Poco::DateTime date = range.first; date <= range.last; date += Poco::Timespan(1, 0, 0, 0, 0)) {
                if (date.dayOfWeek() == weekDay) {
                    expected.push_back(
                        passFor(firstInstantAtOrAfter(date.year(), date.month(), date.day(), 8, 0), from));
                }
            }
            WeeklyTrigger trigger("s", {{"weekDay", DAY_WORDS[weekDay]}, {"hour", "8"}, {"minute", "0"}});
            EXPECT_EQ(isoList(drivePasses(trigger, from, to)), isoList(expected))
                << DAY_WORDS[weekDay] << " from " << range.first.year() << "-" << range.first.month() << "-"
                << range.first.day();
        }
    }
}

TEST(TriggerCalendarTest, DailyRunsKeepTheirLocalTimeOverLeapDaysAndMonthEnds) {
    ZoneScope zone("America/New_York");
    const Poco::DateTime first(2024, 2, 27);
    const Poco::DateTime last(2024, 3, 12);
    const std::time_t from = localNoon(first);
    const std::time_t to = localNoon(last);
    const Clock start{23, 30};
    // Each run crosses midnight: 23:30, 00:00, 00:30, 01:00 and 01:30, so the one begun on 28
    // February ends on the 29th.
    WeeklyPatternTrigger trigger("s", dailyPattern(start, 4, 1800));
    // The passes are 30 s apart while expectedDaily rounds to 10 s. Both agree because the points
    // lie whole multiples of 30 s after noon, the first at 41400 s.
    EXPECT_EQ(isoList(drivePasses(trigger, from, to, 30)), expectedDaily(first, last, start, 5, 1800, from, to));
}

} // namespace
