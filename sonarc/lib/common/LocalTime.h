#pragma once

#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>

/// Local wall time of the device, read through localtime_r so that the
/// offset in force at each instant is exact (also for half-hour daylight
/// saving shifts and zones changed at run time).

/// Offset of local time from UTC, in seconds, at the given instant.
int localOffsetAt(const Poco::Timestamp& utc);

/// The local date-time at the given instant, carrying that instant's offset.
Poco::LocalDateTime localTimeAt(const Poco::Timestamp& utc);

/// The UTC instant of a local wall time. A time skipped by a forward change
/// of the offset gives the first instant after the gap; a time that occurs
/// twice gives the earlier instant. The fields must form a valid date.
Poco::Timestamp localToUtc(int year, int month, int day, int hour, int minute, int second);
