/*
 * Yields the time points of a run on one calendar date and then reports that none is left. The
 * constructor checks the date, the initial computeNext() turns it into a window in UTC, and later
 * calls step on from the previous point.
 */
#include "common/SinglePatternTrigger.h"

#include "common/LocalTime.h"

#include "Exception.h"

#include <Poco/DateTime.h>
#include <Poco/Format.h>

SinglePatternTrigger::SinglePatternTrigger(std::string scope, const Parameters& parameters)
    : TimePatternTrigger("SINGLE_TIME_PATTERN", std::move(scope), parameters) {
    startDay = patternInteger(parameters, "startDay", 1, 31, "startDay is missing", "invalid startDay: ");
    startMonth = patternInteger(parameters, "startMonth", 1, 12, "startMonth is missing", "invalid startMonth: ");
    // Past 9999 the date types cannot hold the date.
    startYear = patternInteger(parameters, "startYear", 1970, 9999, "startYear is missing", "invalid startYear: ");
    // The single ranges admit dates such as 31 April, which only the combined check refuses.
    if (!Poco::DateTime::isValid(startYear, startMonth, startDay)) {
        throw vela::InvalidArgumentsException(
            Poco::format("invalid start date: %04d-%02d-%02d", startYear, startMonth, startDay));
    }
}

Poco::JSON::Object::Ptr SinglePatternTrigger::toJson() const {
    Poco::JSON::Object::Ptr json = patternJson();
    json->set("startDay", std::to_string(startDay));
    json->set("startMonth", std::to_string(startMonth));
    json->set("startYear", std::to_string(startYear));
    return json;
}

Poco::Timestamp SinglePatternTrigger::computeNext(const TriggerContext& context, bool initial) {
    Poco::Timestamp candidate = next;
    if (initial) {
        windowStart = localToUtc(startYear, startMonth, startDay, startHour, startMin, 0);
        windowEnd = windowStart + runLength();
        candidate = windowStart;
    }
    // TIMEVAL_MIN marks a finished run. Without this return the loop below would step up from the
    // far past, one interval at a time.
    if (candidate == Poco::Timestamp::TIMEVAL_MIN) {
        return candidate;
    }
    while (candidate <= context.nowUtc) {
        // With a window from 10:00 to 11:00 and an interval of 20 minutes, a call at 12:00 steps
        // to 11:00 and ends the run there.
        if (candidate >= windowEnd) {
            return Poco::Timestamp::TIMEVAL_MIN;
        }
        candidate += intervalLength();
    }
    return candidate;
}
