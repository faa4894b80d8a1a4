/*
 * Converts between UTC instants and the device's wall time, with localtime_r as the one source of
 * offsets. The direction from UTC is a plain lookup of the offset in force. The way back has to
 * search, since the offset depends on the instant sought: localToUtc() tries the offsets of the
 * surrounding days and bisects when neither fits.
 */
#include "common/LocalTime.h"

#include <Poco/DateTime.h>

#include <ctime>

namespace {

constexpr std::time_t DAY = 86400;

// Rounds down, also before 1970, where integer division rounds toward zero: -1 microsecond gives
// second -1, not 0.
std::time_t secondsOf(const Poco::Timestamp& utc) {
    return static_cast<std::time_t>(utc.epochMicroseconds() / Poco::Timestamp::resolution() -
                                    (utc.epochMicroseconds() % Poco::Timestamp::resolution() < 0 ? 1 : 0));
}

int offsetAt(std::time_t seconds) {
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return static_cast<int>(fields.tm_gmtoff);
}

std::time_t fieldsAsUtc(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

} // namespace

int localOffsetAt(const Poco::Timestamp& utc) {
    return offsetAt(secondsOf(utc));
}

Poco::LocalDateTime localTimeAt(const Poco::Timestamp& utc) {
    const int offset = localOffsetAt(utc);
    // Built from explicit fields and offset: Poco's own zone logic assumes
    // one-hour shifts and resolves ambiguous hours by chance.
    Poco::DateTime local(utc + static_cast<Poco::Timestamp::TimeDiff>(offset) * Poco::Timestamp::resolution());
    return Poco::LocalDateTime(offset, local.year(), local.month(), local.day(), local.hour(), local.minute(),
                               local.second(), local.millisecond(), local.microsecond());
}

Poco::Timestamp localToUtc(int year, int month, int day, int hour, int minute, int second) {
    const std::time_t wall = fieldsAsUtc(year, month, day, hour, minute, second);
    const int before = offsetAt(wall - DAY);
    const int after = offsetAt(wall + DAY);
    // The larger offset gives the earlier instant, so trying `early` first picks the first pass of
    // a repeated hour.
    const std::time_t early = wall - (before > after ? before : after);
    const std::time_t late = wall - (before > after ? after : before);
    std::time_t found = 0;
    bool matched = false;
    for (std::time_t candidate : {early, late}) {
        if (offsetAt(candidate) == wall - candidate) {
            found = candidate;
            matched = true;
            break;
        }
    }
    // With offsets 3600 then 7200 and a change at 01:00 UTC, 02:30 does not exist: the search runs
    // from 00:30 to 01:30 UTC and ends at 01:00, which is 03:00 local.
    if (!matched && before != after) {
        // Inside a gap: the first instant whose offset is the later one.
        std::time_t low = early;
        std::time_t high = late;
        while (low < high) {
            const std::time_t middle = low + (high - low) / 2;
            if (offsetAt(middle) == before) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        found = low;
    } else if (!matched) {
        found = wall - before;
    }
    return Poco::Timestamp::fromEpochTime(found);
}
