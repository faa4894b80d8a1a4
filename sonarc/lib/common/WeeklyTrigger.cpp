/*
 * Fires once a week when the local clock reaches a given minute. The constructor checks the
 * parameters and reduces them to one slot, counted in minutes from Sunday 00:00; evaluate() then
 * compares the current slot and week with those of the pass before. The first pass, and the first
 * one after a time jump, only records where the clock stands.
 */
#include "common/WeeklyTrigger.h"

#include "NumberConversion.h"
#include "QuotedText.h"

#include <Poco/DateTime.h>

#include <cstdint>
#include <stdexcept>

namespace {

const char* const DAY_WORDS[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

std::uintptr_t addressOf(const void* object) {
    return reinterpret_cast<std::uintptr_t>(object);
}

const std::string& required(const std::map<std::string, std::string>& parameters, const std::string& key) {
    const auto found = parameters.find(key);
    if (found == parameters.end()) {
        throw std::invalid_argument("weekly trigger - " + key + " is missing");
    }
    return found->second;
}

} // namespace

WeeklyTrigger::WeeklyTrigger(std::string scope, const std::map<std::string, std::string>& parameters)
    : Trigger("WEEKLY", std::move(scope)),
      logger(Poco::Logger::get("scheduler")) {
    const std::string& day = required(parameters, "weekDay");
    weekDay = -1;
    for (int i = 0; i < 7; ++i) {
        if (day == DAY_WORDS[i]) {
            weekDay = i;
        }
    }
    if (weekDay < 0) {
        poco_error_f1(logger, "Invalid value for weekDay: '%s'", vela::quotedText(day));
        throw std::invalid_argument("weekly trigger - invalid weekDay");
    }
    if (!vela::toInteger(required(parameters, "hour"), &hour)) {
        throw std::invalid_argument("weekly trigger - invalid hour");
    }
    if (hour < 0 || hour > 23) {
        poco_error_f1(logger, "hour option is out of bounds: '%d'", hour);
        throw std::invalid_argument("weekly schedule - hour is out of bounds");
    }
    if (!vela::toInteger(required(parameters, "minute"), &minute)) {
        throw std::invalid_argument("weekly trigger - invalid minute");
    }
    if (minute < 0 || minute > 59) {
        poco_error_f1(logger, "minute option is out of bounds: '%d'", minute);
        throw std::invalid_argument("weekly trigger - minute is out of bounds");
    }
    // Runs from 0 to 10079; MON 07:30 gives 1 * 1440 + 7 * 60 + 30 = 1890.
    targetSlot = weekDay * 1440 + hour * 60 + minute;
    poco_information_f(logger, "trigger %?x: will trigger at slot %d (wd=%d hh=%d mm=%d)", addressOf(this), targetSlot,
                       weekDay, hour, minute);
}

Poco::JSON::Object::Ptr WeeklyTrigger::toJson() const {
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    json->set("weekDay", std::string(DAY_WORDS[weekDay]));
    json->set("hour", std::to_string(hour));
    json->set("minute", std::to_string(minute));
    return json;
}

void WeeklyTrigger::evaluate(const TriggerContext& context) {
    if (context.timeJumped) {
        // UNSEEN is above any real week key, so the next pass cannot be due and only stores its
        // slot and key.
        lastSlot = lastWeekKey = firedWeekKey = UNSEEN;
        return;
    }
    const Poco::LocalDateTime& now = context.now;
    const int slot = now.dayOfWeek() * 1440 + now.hour() * 60 + now.minute();
    // Weeks must start on Sunday as the slots do, or the slot would fall back to 0 within one key.
    const int weekKey = now.year() * 100 + now.week(Poco::DateTime::SUNDAY);
    // Within a week, crossing the target is enough: for target 150, a clock going from slot 119 to
    // 180 is due. On a new key the slot must equal the target, so one already past is not made up
    // for.
    const bool due = weekKey != lastWeekKey ? weekKey > lastWeekKey && slot == targetSlot
                                            : slot >= targetSlot && lastSlot < targetSlot;
    if (due && weekKey != firedWeekKey) {
        poco_information_f2(logger, "trigger %?x: triggering at slot %d...", addressOf(this), slot);
        // Set before fire(): should that throw, lastSlot stays old and the next pass is due again,
        // but this key stops it.
        firedWeekKey = weekKey;
        fire(context);
    }
    poco_trace_f(logger, "trigger %?x: %d/%d --> %d/%d", addressOf(this), lastWeekKey, lastSlot, weekKey, slot);
    lastSlot = slot;
    lastWeekKey = weekKey;
}
