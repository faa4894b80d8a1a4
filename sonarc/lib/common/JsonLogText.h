#pragma once

#include <Poco/JSON/Object.h>

#include <string>

/// A received object for a log line: JSON on one quoted line (passwords
/// masked, controls escaped, so an `indent` shows its line breaks as \n; a
/// long text cut), since what the portal sent may hold anything; "null" for
/// none. Compact unless `indent` is given.
std::string jsonLogText(const Poco::JSON::Object::Ptr& object, int indent = 0);
