#pragma once

#include "VelaExport.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <iosfwd>
#include <map>
#include <string>

namespace vela {

/// Parses `text` into an object whose members are kept in key order. Returns
/// null for any syntax error, empty or truncated text, nesting deeper than the
/// parser allows, or a top-level value that is not an object. Never throws.
VELA_API Poco::JSON::Object::Ptr jsonParse(const std::string& text);

/// As above for a C string; a null pointer throws std::logic_error (from the
/// string construction).
VELA_API Poco::JSON::Object::Ptr jsonParse(const char* text);

/// As above for everything up to the end of `in`.
VELA_API Poco::JSON::Object::Ptr jsonParse(std::istream& in);

/// The object's JSON text, `indent` spaces per level (0: one line; negative
/// counts as 0). A null pointer throws Poco::NullPointerException.
VELA_API std::string jsonToString(const Poco::JSON::Object::Ptr& object, int indent);

/// The same for an array.
VELA_API std::string jsonToString(const Poco::JSON::Array::Ptr& array, int indent);

/// Copies the members, in key order, into `*out` as text: strings as they are,
/// other values in their JSON form ("2", "true", nested JSON text). Returns
/// false for a null object or `out`, and at the first null member (members
/// before it stay written). Never throws.
VELA_API bool jsonToMap(const Poco::JSON::Object::Ptr& object, std::map<std::string, std::string>* out);

} // namespace vela
