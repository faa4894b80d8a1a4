// ctest-labels: portable
#include "TriggerRig.h"

#include "common/MonthlyPatternTrigger.h"
#include "common/SinglePatternTrigger.h"
#include "common/WeeklyPatternTrigger.h"

#include "Exception.h"
#include "JsonUtil.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace trigger_rig;
using Params = std::map<std::string, std::string>;

// The defaults describe 08:00 with a count of 3 and an interval of 600 s. The tests below expect
// four points from that, 08:00, 08:10, 08:20 and 08:30, so the count is the number of repeats
// after the first point. Values are passed as text so that cases can supply input that is not a
// number.
Params single(const std::string& day, const std::string& month, const std::string& year, int hour = 8,
              const std::string& count = "3", const std::string& interval = "600") {
    return {{"startMin", "0"},       {"startHour", std::to_string(hour)},
            {"triggerCount", count}, {"triggerInterval", interval},
            {"startDay", day},       {"startMonth", month},
            {"startYear", year}};
}

// Turns the outcome of a constructor into text, so that refusals and successes can share one
// table. Only InvalidArgumentsException is translated; another exception type escapes and fails
// the whole test.
std::string refusal(const std::function<void()>& build) {
    try {
        build();
    } catch (const vela::InvalidArgumentsException& e) {
        return e.what();
    }
    return "accepted";
}

TEST(TimePatternTriggerTest, RefusesBadParametersWithTheirTexts) {
    const Params base = single("10", "3", "2024");
    // Changes one key in a fresh copy of base, so each case has a single cause for its refusal. A
    // null value removes the key, which tests "missing" separately from "invalid".
    auto with = [&](const std::string& key, const char* value) {
        Params p = base;
        if (value == nullptr) {
            p.erase(key);
        } else {
            p[key] = value;
        }
        return p;
    };
    // The interval limit applies to the product with the count: 3 * 28801 = 86403 s is just over
    // 24 h, while 2 * 43200 = 86400 s is exactly 24 h and passes. With a count of 1 the interval
    // is not used, so even "garbage" is accepted. The date cases use days and months that are
    // valid alone and fail only in combination, such as 29 February outside a leap year.
    const struct {
        Params params;
        const char* text;
    } cases[] = {
        {with("startMin", nullptr), "parameter 'startMin' is missing"},
        {with("startMin", "60"), "invalid startMin: 60"},
        {with("startMin", "-1"), "invalid startMin: -1"},
        {with("startHour", nullptr), "startHour is missing"},
        {with("startHour", "24"), "invalid startHour: 24"},
        {with("startHour", "8 "), "invalid startHour: 8 "},
        {with("triggerCount", nullptr), "triggerCount is missing"},
        {with("triggerCount", "x"), "invalid triggerCount: x"},
        {with("triggerCount", "0"), "triggerCount must be >=1"},
        {with("triggerInterval", nullptr), "triggerInterval is missing (triggerCount>1)"},
        {with("triggerInterval", "1.5"), "invalid triggerInterval: 1.5"},
        {with("triggerInterval", "28801"), "triggerInterval*count is out of range. (1s..24h)"},
        {with("triggerInterval", "-5"), "triggerInterval*count is out of range. (1s..24h)"},
        {with("startDay", nullptr), "startDay is missing"},
        {with("startDay", "32"), "invalid startDay: 32"},
        {with("startMonth", "13"), "invalid startMonth: 13"},
        {with("startYear", nullptr), "startYear is missing"},
        {with("startYear", "1969"), "invalid startYear: 1969"},
        {with("startYear", "10000"), "invalid startYear: 10000"},
        {single("29", "2", "2025"), "invalid start date: 2025-02-29"},
        {single("31", "4", "2024"), "invalid start date: 2024-04-31"},
        {single("29", "2", "2024"), "accepted"},
        {single("1", "1", "2024", 8, "2", "43200"), "accepted"},
        {single("1", "1", "2024", 8, "2", "43201"), "triggerInterval*count is out of range. (1s..24h)"},
        {single("1", "1", "2024", 8, "1", "garbage"), "accepted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { SinglePatternTrigger("s", c.params); }), c.text);
    }

    // Weekly and monthly patterns need no startDay. The leftover startMonth and startYear are
    // tolerated, as the accepted cases below show. The monthly loop starts from the same map.
    Params weekly = base;
    weekly.erase("startDay");
    // Day names are case-sensitive and entries are not trimmed, so "MON, WED" is refused with "
    // WED" and its leading space in the text. An empty entry after a trailing comma is ignored,
    // but a wholly empty list is refused.
    const struct {
        const char* days;
        const char* text;
    } weeklyCases[] = {
        {nullptr, "repeatDaysOfWeek is missing"},
        {"", "repeatDaysOfWeek cannot be empty"},
        {"MON, WED", "repeatDaysOfWeek has invalid entry:  WED"},
        {"mon", "repeatDaysOfWeek has invalid entry: mon"},
        {"MON,WED,", "accepted"},
    };
    for (const auto& c : weeklyCases) {
        Params p = weekly;
        // Null leaves the key out altogether, which has a different refusal text from an empty
        // string.
        if (c.days != nullptr) {
            p["repeatDaysOfWeek"] = c.days;
        }
        EXPECT_EQ(refusal([&] { WeeklyPatternTrigger("s", p); }), c.text) << (c.days ? c.days : "(absent)");
    }
    // Unlike day names, day numbers may carry a plus sign or a leading space, as in "+5, 31". An
    // entry that is not a number and a number outside 1 to 31 give different texts.
    const struct {
        const char* days;
        const char* text;
    } monthlyCases[] = {
        {nullptr, "repeatDaysOfMonth is missing"},        {"", "repeatDaysOfMonth cannot be empty"},
        {"1,x", "invalid entry in repeatDaysOfMonth: x"}, {"0", "days of month has invalid value: 0"},
        {"32", "days of month has invalid value: 32"},    {"+5, 31", "accepted"},
    };
    for (const auto& c : monthlyCases) {
        Params p = weekly;
        if (c.days != nullptr) {
            p["repeatDaysOfMonth"] = c.days;
        }
        EXPECT_EQ(refusal([&] { MonthlyPatternTrigger("s", p); }), c.text) << (c.days ? c.days : "(absent)");
    }
}

// Converts a wall-clock time to epoch seconds. The result depends on the time zone in force, so
// each test creates its ZoneScope before calling this.
std::time_t local(int year, int month, int day, int hour, int minute, int second = 0) {
    return firstInstantAtOrAfter(year, month, day, hour, minute).epochTime() + second;
}

TEST(TimePatternTriggerTest, SinglePatternFiresThePointsAfterItsFirstPassOnly) {
    ZoneScope zone("Europe/Berlin");
    // An empty list means that the pattern is already over at the first pass. A first pass at
    // 08:15 skips 08:00 and 08:10 for good instead of catching up.
    const struct {
        std::time_t firstPass;
        std::vector<std::time_t> expected;
    } cases[] = {
        {local(2024, 3, 10, 7, 0),
         {local(2024, 3, 10, 8, 0), local(2024, 3, 10, 8, 10), local(2024, 3, 10, 8, 20), local(2024, 3, 10, 8, 30)}},
        {local(2024, 3, 10, 8, 15), {local(2024, 3, 10, 8, 20), local(2024, 3, 10, 8, 30)}},
        {local(2024, 3, 10, 8, 31), {}},
        // The first evaluation never fires, even exactly on a point.
        {local(2024, 3, 10, 8, 0), {local(2024, 3, 10, 8, 10), local(2024, 3, 10, 8, 20), local(2024, 3, 10, 8, 30)}},
    };
    for (const auto& c : cases) {
        // A trigger remembers its next deadline between passes, so each case needs a new one.
        SinglePatternTrigger trigger("s", single("10", "3", "2024"));
        std::vector<Poco::Timestamp> expected;
        for (std::time_t point : c.expected) {
            // A point fires on a pass, not at its own instant, and the pass times depend on where
            // the series started. The expectation is therefore the pass belonging to the point.
            expected.push_back(passFor(seconds(point), c.firstPass));
        }
        // Driving on to the next midnight would also reveal a firing after the last point at
        // 08:30. Comparing ISO text keeps a mismatch readable.
        EXPECT_EQ(isoList(drivePasses(trigger, c.firstPass, local(2024, 3, 11, 0, 0))), isoList(expected))
            << "first pass " << iso(seconds(c.firstPass));
    }
}

// Timestamps count microseconds, so resolution() is one second and a bare 1 is one microsecond.
TEST(TimePatternTriggerTest, DeadlineIsExactToTheMicrosecondAndStalledPassesFireOnce) {
    ZoneScope zone("UTC");
    SinglePatternTrigger trigger("s", single("10", "3", "2024"));
    auto counter = attachCounter(trigger);
    const Poco::Timestamp eight = seconds(local(2024, 3, 10, 8, 0));
    // The first pass, at 07:00, only sets the deadline to 08:00. Without it the pass at 08:00
    // would itself be the first and would not fire.
    trigger.evaluate(TriggerContext::at(eight - 3600 * Poco::Timestamp::resolution()));
    trigger.evaluate(TriggerContext::at(eight - 1));
    EXPECT_EQ(counter->runs, 0);
    trigger.evaluate(TriggerContext::at(eight));
    EXPECT_EQ(counter->runs, 1);
    // A stall across 08:10 and 08:20: one firing, then the 08:30 point.
    trigger.evaluate(TriggerContext::at(eight + 1500 * Poco::Timestamp::resolution()));
    // The pass came at 08:25, with two points overdue, yet the count rises by one. The deadline
    // then moves to the next point after the pass, 08:30, which the checks at 08:29:59 and
    // 08:30:00 confirm.
    EXPECT_EQ(counter->runs, 2);
    trigger.evaluate(TriggerContext::at(eight + 1799 * Poco::Timestamp::resolution()));
    EXPECT_EQ(counter->runs, 2);
    trigger.evaluate(TriggerContext::at(eight + 1800 * Poco::Timestamp::resolution()));
    EXPECT_EQ(counter->runs, 3);
}

TEST(TimePatternTriggerTest, TimeJumpPassRecomputesWithoutFiringAndARefusedPointIsNotRetried) {
    ZoneScope zone("UTC");
    SinglePatternTrigger trigger("s", single("10", "3", "2024"));
    auto counter = attachCounter(trigger);
    const std::time_t eight = local(2024, 3, 10, 8, 0);
    trigger.evaluate(TriggerContext::at(seconds(eight - 60)));
    // This pass comes five seconds after the 08:00 deadline and would normally fire. The jump flag
    // makes it drop that deadline and compute 08:10 from the new time instead.
    TriggerContext jumped = TriggerContext::at(seconds(eight + 5));
    jumped.timeJumped = true;
    trigger.evaluate(jumped);
    EXPECT_EQ(counter->runs, 0);
    trigger.evaluate(TriggerContext::at(seconds(eight + 600)));
    EXPECT_EQ(counter->runs, 1);
    // A backward jump may fire a point again.
    jumped = TriggerContext::at(seconds(eight + 590));
    jumped.timeJumped = true;
    trigger.evaluate(jumped);
    // The jump back to 08:09:50 made 08:10 the next deadline again, so the same point fires a
    // second time.
    trigger.evaluate(TriggerContext::at(seconds(eight + 600)));
    EXPECT_EQ(counter->runs, 2);

    // Refuses each pass, so that a point can come due without the action running.
    struct Never : Restriction {
        Never() : Restriction("NEVER") {}
        bool isAllowed(const TriggerContext&) const override { return false; }
        Poco::JSON::Object::Ptr toJson() const override { return new Poco::JSON::Object; }
    };
    trigger.restriction = std::make_shared<Never>();
    trigger.evaluate(TriggerContext::at(seconds(eight + 1200)));
    // The restriction is lifted before the pass at 08:20:10, so the unchanged count shows that the
    // refused 08:20 point was used up, not that it is still being blocked. The next run comes at
    // 08:30.
    trigger.restriction.reset();
    trigger.evaluate(TriggerContext::at(seconds(eight + 1210)));
    EXPECT_EQ(counter->runs, 2);
    trigger.evaluate(TriggerContext::at(seconds(eight + 1800)));
    EXPECT_EQ(counter->runs, 3);
}

// Leaves out the day list, which the caller adds under the key for its kind of pattern.
Params repeating(int hour, int minute, const std::string& count, const std::string& interval) {
    return {{"startMin", std::to_string(minute)},
            {"startHour", std::to_string(hour)},
            {"triggerCount", count},
            {"triggerInterval", interval}};
}

TEST(TimePatternTriggerTest, RepeatingPatternsFindTheirNextDeadline) {
    ZoneScope zone("Europe/Berlin");
    // Takes the map by value because it adds a key. Returning the base type lets weekly and
    // monthly triggers share one table.
    auto weekly = [](Params p, const char* days) {
        p["repeatDaysOfWeek"] = days;
        return std::unique_ptr<TimePatternTrigger>(new WeeklyPatternTrigger("s", p));
    };
    auto monthly = [](Params p, const char* days) {
        p["repeatDaysOfMonth"] = days;
        return std::unique_ptr<TimePatternTrigger>(new MonthlyPatternTrigger("s", p));
    };
    // Months without a chosen day are skipped, not moved to their last day: day 31 goes from
    // January to March, May and July. That case also starts exactly on a point, which the first
    // pass does not fire. In the x4 case the run ends at 23:30 + 4 * 30 min = 01:30 the next day,
    // so at 00:45 two points remain. Some deadlines follow the change to summer time and must
    // still fall at 10:00 local time.
    const struct {
        const char* name;
        std::unique_ptr<TimePatternTrigger> trigger;
        std::time_t now;
        std::vector<std::time_t> deadlines; // the initial one, then after each firing
    } cases[] = {
        // 2024-01-02 is a Tuesday.
        {"MON,WED 09:00",
         weekly(repeating(9, 0, "1", "0"), "MON,WED"),
         local(2024, 1, 2, 10, 0),
         {local(2024, 1, 3, 9, 0), local(2024, 1, 8, 9, 0), local(2024, 1, 10, 9, 0)}},
        // Yesterday's (Saturday's) run reaches into Sunday though only Monday is chosen.
        {"MON 23:30 x4",
         weekly(repeating(23, 30, "4", "1800"), "MON"),
         local(2024, 1, 7, 0, 45),
         {local(2024, 1, 7, 1, 0), local(2024, 1, 7, 1, 30), local(2024, 1, 8, 23, 30)}},
        {"monthly 31",
         monthly(repeating(10, 0, "1", "0"), "31"),
         local(2024, 1, 31, 10, 0),
         {local(2024, 3, 31, 10, 0), local(2024, 5, 31, 10, 0), local(2024, 7, 31, 10, 0)}},
        {"monthly 29,30 over February",
         monthly(repeating(10, 0, "1", "0"), "29,30"),
         local(2025, 1, 30, 12, 0),
         {local(2025, 3, 29, 10, 0), local(2025, 3, 30, 10, 0), local(2025, 4, 29, 10, 0)}},
        {"monthly 29 in a leap year",
         monthly(repeating(10, 0, "1", "0"), "29"),
         local(2024, 1, 30, 12, 0),
         {local(2024, 2, 29, 10, 0), local(2024, 3, 29, 10, 0)}},
    };
    // The const covers the unique_ptr, not the trigger behind it, so evaluate can still advance
    // the trigger's state.
    for (const auto& c : cases) {
        auto counter = attachCounter(*c.trigger);
        c.trigger->evaluate(TriggerContext::at(seconds(c.now)));
        // Passes right before and exactly at each deadline: only the latter fires.
        for (std::time_t deadline : c.deadlines) {
            // Taken anew for each deadline, so one missed firing does not make the later checks
            // fail too.
            const int before = counter->runs;
            c.trigger->evaluate(TriggerContext::at(seconds(deadline) - 1));
            EXPECT_EQ(counter->runs, before) << c.name << ": early at " << iso(seconds(deadline));
            c.trigger->evaluate(TriggerContext::at(seconds(deadline)));
            EXPECT_EQ(counter->runs, before + 1) << c.name << ": missed " << iso(seconds(deadline));
        }
    }
}

// The day list is written back exactly as given, trailing comma included, while the unused
// interval "garbage" comes back as "0". Numbers are written as JSON strings, the form in which the
// parameters are read.
TEST(TimePatternTriggerTest, ParametersWriteBackAsText) {
    Params p = repeating(9, 5, "1", "garbage");
    p["repeatDaysOfWeek"] = "MON,WED,";
    EXPECT_EQ(
        vela::jsonToString(WeeklyPatternTrigger("s", p).toJson(), 0),
        R"({"repeatDaysOfWeek":"MON,WED,","startHour":"9","startMin":"5","triggerCount":"1","triggerInterval":"0"})");
    EXPECT_EQ(vela::jsonToString(SinglePatternTrigger("s", single("29", "2", "2024")).toJson(), 0),
              R"({"startDay":"29","startHour":"8","startMin":"0","startMonth":"2","startYear":"2024",)"
              R"("triggerCount":"3","triggerInterval":"600"})");
}

} // namespace
