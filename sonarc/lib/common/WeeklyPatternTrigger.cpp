/*
 * Turns a list of weekday words into a seven-bit mask and answers from it whether a local date
 * belongs to the pattern. The text of the list is kept as received, once every entry has been
 * accepted, for the JSON form.
 */
#include "common/WeeklyPatternTrigger.h"

#include "Exception.h"

namespace {

const char* const DAY_WORDS[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

} // namespace

WeeklyPatternTrigger::WeeklyPatternTrigger(std::string scope, const Parameters& parameters)
    : RepeatingPatternTrigger("WEEKLY_TIME_PATTERN", std::move(scope), parameters) {
    const auto found = parameters.find("repeatDaysOfWeek");
    if (found == parameters.end()) {
        throw vela::InvalidArgumentsException("repeatDaysOfWeek is missing");
    }
    for (const std::string& piece : dayListPieces(found->second, "repeatDaysOfWeek cannot be empty")) {
        unsigned bit = 0;
        for (unsigned day = 0; day < 7; ++day) {
            if (piece == DAY_WORDS[day]) {
                bit = 1u << day;
            }
        }
        if (bit == 0) {
            throw vela::InvalidArgumentsException("repeatDaysOfWeek has invalid entry: " + piece);
        }
        // Bit 0 is SUN, so MON and WED give 2 | 8 = 10; a repeated day changes nothing.
        daysOfWeekMask |= bit;
    }
    repeatDaysOfWeek = found->second;
}

Poco::JSON::Object::Ptr WeeklyPatternTrigger::toJson() const {
    Poco::JSON::Object::Ptr json = patternJson();
    json->set("repeatDaysOfWeek", repeatDaysOfWeek);
    return json;
}

bool WeeklyPatternTrigger::matchesDay(const Poco::DateTime& localDate) const {
    // dayOfWeek() counts from 0 for Sunday, the order of DAY_WORDS: with mask 10, a Tuesday tests
    // 4 and gets 0.
    return (daysOfWeekMask & (1u << localDate.dayOfWeek())) != 0;
}
