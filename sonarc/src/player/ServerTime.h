#pragma once

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <string>

// The portal's "serverTime": milliseconds since 1970-01-01 00:00 UTC.

/// From 0 up to the last millisecond of the year 9999: beyond it the time
/// no longer fits a Poco::Timestamp.
bool isValidServerTime(Poco::Int64 ms);
/// A valid server time as a timestamp.
Poco::Timestamp timestampOf(Poco::Int64 ms);
/// ISO 8601 in UTC, ending in "Z".
std::string isoTime(const Poco::Timestamp& time);
