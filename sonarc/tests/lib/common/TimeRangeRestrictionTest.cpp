// ctest-labels: portable
#include "TriggerRig.h"

#include "common/TimeRangeRestriction.h"

#include "Exception.h"
#include "JsonUtil.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

namespace {

using namespace trigger_rig;
using Params = std::map<std::string, std::string>;

// A value must first match the format and then name a real date, with a separate text for each
// failure: a space in place of the T is a format error, month 13 is an invalid date. Years before
// 1970 or after 9999 count as invalid dates. In the last case the end is one second before the
// start, and OUT does not excuse the reversed order.
TEST(TimeRangeRestrictionTest, RefusesBadParametersWithTheirTexts) {
    const struct {
        Params params;
        const char* text;
    } cases[] = {
        {{{"start", "2024-01-01T00:00:00"}}, "required parameter 'test' is missing"},
        {{{"test", "in"}, {"start", "2024-01-01T00:00:00"}}, "invalid 'test' value: in"},
        {{{"test", "IN"}}, "missing parameters: 'start' AND 'end'"},
        {{{"test", "IN"}, {"start", "2024-01-01 00:00:00"}}, "'start' has invalid format"},
        {{{"test", "IN"}, {"end", "2024-01-01T"}}, "'end' has invalid format"},
        {{{"test", "IN"}, {"start", "2024-13-01T00:00:00"}}, "range 'start' is an invalid date: 2024-13-01T00:00:00"},
        {{{"test", "IN"}, {"start", "1969-12-31T23:59:59"}}, "range 'start' is an invalid date: 1969-12-31T23:59:59"},
        {{{"test", "IN"}, {"end", "2023-02-29T00:00:00"}}, "range 'end' is an invalid date: 2023-02-29T00:00:00"},
        {{{"test", "IN"}, {"end", "2024-04-31T00:00:00"}}, "range 'end' is an invalid date: 2024-04-31T00:00:00"},
        {{{"test", "IN"}, {"end", "10000-01-01T00:00:00"}}, "range 'end' is an invalid date: 10000-01-01T00:00:00"},
        {{{"test", "OUT"}, {"start", "2024-01-02T00:00:00"}, {"end", "2024-01-01T23:59:59"}},
         "end date is less than start date"},
    };
    ZoneScope zone("Europe/Berlin");
    for (const auto& c : cases) {
        // The message matters as well as the type, so the exception is caught by hand. ADD_FAILURE
        // does not stop the test, and the remaining cases still run.
        try {
            TimeRangeRestriction restriction(c.params);
            ADD_FAILURE() << "accepted, expected: " << c.text;
        } catch (const vela::InvalidArgumentsException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(TimeRangeRestrictionTest, StartIsInclusiveEndExclusiveInLocalTime) {
    ZoneScope zone("Europe/Berlin");
    // 08:00 and 09:00 CET are 07:00Z and 08:00Z.
    const std::time_t eight = 1704092400;
    const std::time_t nine = eight + 3600;
    // OUT gives the opposite answer to IN for the same range and instant. A missing bound leaves
    // that side open, as the cases at epoch 0 and about ten years later show. Equal bounds are
    // accepted and form an empty range, so IN refuses and OUT allows even the bound itself. Fields
    // without zero padding are read as well.
    const struct {
        Params params;
        std::time_t at;
        bool allowed;
    } cases[] = {
        {{{"test", "IN"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T09:00:00"}}, eight, true},
        {{{"test", "IN"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T09:00:00"}}, eight - 1, false},
        {{{"test", "IN"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T09:00:00"}}, nine, false},
        {{{"test", "OUT"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T09:00:00"}}, eight, false},
        {{{"test", "OUT"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T09:00:00"}}, nine, true},
        {{{"test", "IN"}, {"end", "2024-01-01T09:00:00"}}, 0, true},
        {{{"test", "IN"}, {"start", "2024-01-01T08:00:00"}}, eight + 86400 * 3650, true},
        {{{"test", "IN"}, {"start", "2024-1-1T8:0:0"}}, eight, true},
        {{{"test", "IN"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T08:00:00"}}, eight, false},
        {{{"test", "OUT"}, {"start", "2024-01-01T08:00:00"}, {"end", "2024-01-01T08:00:00"}}, eight, true},
    };
    for (const auto& c : cases) {
        TimeRangeRestriction restriction(c.params);
        EXPECT_EQ(restriction.isAllowed(TriggerContext::at(seconds(c.at))), c.allowed)
            << vela::jsonToString(restriction.toJson(), 0) << " at " << iso(seconds(c.at));
    }
}

TEST(TimeRangeRestrictionTest, RefusesEveryPassThatSawATimeJump) {
    ZoneScope zone("Europe/Berlin");
    // With no start, the range covers everything before 2 January 1970, and OUT allows the 2024
    // instant used below. The second check keeps that instant and changes only the flag, so the
    // refusal can come from nothing else.
    TimeRangeRestriction restriction({{"test", "OUT"}, {"end", "1970-01-02T00:00:00"}});
    TriggerContext context = TriggerContext::at(seconds(1704092400));
    EXPECT_TRUE(restriction.isAllowed(context));
    context.timeJumped = true;
    EXPECT_FALSE(restriction.isAllowed(context));
}

TEST(TimeRangeRestrictionTest, FactoryBuildsTimeRangesOnlyAndWritesTheCanonicalForm) {
    ZoneScope zone("Europe/Berlin");
    Poco::JSON::Parser parser;
    const auto json = parser.parse(R"({"type":"TIME_RANGE","parameters":{"test":"IN","start":"2024-1-5T8:0:0"}})")
                          .extract<Poco::JSON::Object::Ptr>();
    std::unique_ptr<Restriction> restriction(RestrictionFactory::create(json));
    // Must be fatal, since the next lines dereference the pointer.
    ASSERT_TRUE(restriction);
    EXPECT_EQ(restriction->type, "TIME_RANGE");
    // The unpadded input "2024-1-5T8:0:0" is written back with two-digit fields. The absent end
    // stays absent, and the type is not part of this object.
    EXPECT_EQ(vela::jsonToString(restriction->toJson(), 0), R"({"start":"2024-01-05T08:00:00","test":"IN"})");

    // An unknown type yields null instead of an exception, so callers have to check the result.
    EXPECT_EQ(RestrictionFactory::create("DAY_RANGE", {{"test", "IN"}}), nullptr);
    const auto noParameters = parser.parse(R"({"type":"TIME_RANGE"})").extract<Poco::JSON::Object::Ptr>();
    // A missing "parameters" object surfaces as Poco's null pointer exception, not as the
    // InvalidArgumentsException used for bad values. Callers that handle only the latter will not
    // catch it.
    EXPECT_THROW(RestrictionFactory::create(noParameters), Poco::NullPointerException);
}

} // namespace
