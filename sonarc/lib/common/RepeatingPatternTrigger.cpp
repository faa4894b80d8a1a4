/*
 * Finds the next time point of a run that repeats on the days a subclass accepts through
 * matchesDay(). The day cursor, the window's start and its end belong together: computeNext()
 * moves the cursor, and openWindow() derives the other two from it. The first call must be the
 * initial one, since it sets up all three.
 */
#include "common/RepeatingPatternTrigger.h"

#include "common/LocalTime.h"

#include "Exception.h"
#include "Strings.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timespan.h>

namespace {

std::string isoText(const Poco::Timestamp& utc) {
    return Poco::DateTimeFormatter::format(utc, Poco::DateTimeFormat::ISO8601_FORMAT);
}

} // namespace

std::vector<std::string> dayListPieces(const std::string& text, const std::string& emptyText) {
    std::vector<std::string> pieces = vela::Strings::split(text, ",", false);
    if (pieces.empty()) {
        throw vela::InvalidArgumentsException(emptyText);
    }
    return pieces;
}

RepeatingPatternTrigger::RepeatingPatternTrigger(std::string type, std::string scope, const Parameters& parameters)
    : TimePatternTrigger(std::move(type), std::move(scope), parameters) {}

void RepeatingPatternTrigger::openWindow() {
    windowStart = localToUtc(dayCursor.year(), dayCursor.month(), dayCursor.day(), startHour, startMin, 0);
    windowEnd = windowStart + runLength();
}

Poco::Timestamp RepeatingPatternTrigger::computeNext(const TriggerContext& context, bool initial) {
    Poco::Logger& logger = Poco::Logger::get("triggers");
    Poco::Timestamp candidate = next;
    if (initial) {
        // Yesterday's window, chosen or not, so a run reaching past midnight completes.
        dayCursor = Poco::DateTime(context.now.year(), context.now.month(), context.now.day(), startHour, startMin);
        dayCursor -= Poco::Timespan(1, 0, 0, 0, 0);
        openWindow();
        poco_information_f1(logger, "Time Window synchronized: start=%s UTC", isoText(windowStart));
        candidate = windowStart;
    }
    poco_information_f3(logger, "finding trigger point: current=%s ctx_now=%s UTC interval=%d secs", isoText(candidate),
                        isoText(context.nowUtc), triggerInterval);
    // With a window from 10:00 to 11:00, an interval of 1200 secs and the time 10:25, the points
    // 10:00 and 10:20 are passed over and 10:40 is returned. A point equal to the current time
    // counts as past.
    while (candidate <= context.nowUtc) {
        if (candidate < windowEnd) {
            candidate += intervalLength();
            continue;
        }
        // The loop ends only when matchesDay() accepts a date, so a subclass must choose at least
        // one day that comes round again.
        do {
            dayCursor += Poco::Timespan(1, 0, 0, 0, 0);
        } while (!matchesDay(dayCursor));
        openWindow();
        candidate = windowStart;
    }
    poco_information_f1(logger, "trigger point was found: %s UTC", isoText(candidate));
    return candidate;
}
