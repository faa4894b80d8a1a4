/*
 * Turns a list of days of the month into a bit mask, from which it answers whether a local date
 * matches. The constructor throws for a missing list or a piece that is no number from 1 to 31, so
 * a finished trigger holds valid days only. The text is kept as given for toJson.
 */
#include "common/MonthlyPatternTrigger.h"

#include "Exception.h"
#include "NumberConversion.h"

#include <climits>

MonthlyPatternTrigger::MonthlyPatternTrigger(std::string scope, const Parameters& parameters)
    : RepeatingPatternTrigger("MONTHLY_TIME_PATTERN", std::move(scope), parameters) {
    const auto found = parameters.find("repeatDaysOfMonth");
    if (found == parameters.end()) {
        throw vela::InvalidArgumentsException("repeatDaysOfMonth is missing");
    }
    for (const std::string& piece : dayListPieces(found->second, "repeatDaysOfMonth cannot be empty")) {
        long long day = 0;
        if (!vela::convertToSigned(piece, &day, INT_MIN, INT_MAX)) {
            throw vela::InvalidArgumentsException("invalid entry in repeatDaysOfMonth: " + piece);
        }
        if (day < 1 || day > 31) {
            throw vela::InvalidArgumentsException("days of month has invalid value: " + piece);
        }
        // Bit n stands for day n: days 1 and 15 give 0x8002. Bit 0 stays unused, and day 31 takes
        // the top bit.
        daysOfMonthMask |= std::uint32_t{1} << day;
    }
    repeatDaysOfMonth = found->second;
}

Poco::JSON::Object::Ptr MonthlyPatternTrigger::toJson() const {
    Poco::JSON::Object::Ptr json = patternJson();
    json->set("repeatDaysOfMonth", repeatDaysOfMonth);
    return json;
}

bool MonthlyPatternTrigger::matchesDay(const Poco::DateTime& localDate) const {
    return (daysOfMonthMask & (std::uint32_t{1} << localDate.day())) != 0;
}
