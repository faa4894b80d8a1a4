#pragma once

#include <Poco/JSON/Object.h>

#include <string>

/// A received object for a log line: compact JSON on one quoted line
/// (passwords masked, controls escaped, a long text cut), since what the
/// portal sent may hold anything; "null" for none.
std::string jsonLogText(const Poco::JSON::Object::Ptr& object);
