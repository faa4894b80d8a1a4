/*
 * Turns JSON text into Poco objects and back, and flattens an object into a map of strings. The
 * jsonParse overloads all end in the one for std::string, which scans the raw text for integers
 * that do not fit before the parser sees it. Bad JSON and failures in jsonToMap come back as null
 * or false, while jsonToString lets exceptions through.
 */
#include "JsonUtil.h"

#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <istream>
#include <sstream>

namespace vela {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// True when the digits fit the 64-bit integer the parser makes of them:
// at most INT64_MAX + 1 with a sign, UINT64_MAX without.
bool fitsSixtyFourBits(const std::string& digits, bool negative) {
    // Leading zeros are dropped, then the length decides; at equal length, text order is numeric
    // order. So 18446744073709551615 passes without a sign and 18446744073709551616 does not.
    // Empty or all-zero digits leave length 0 and fit.
    const std::string limit = negative ? "9223372036854775808" : "18446744073709551615";
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    const std::size_t length = digits.size() - first;
    return length < limit.size() || (length == limit.size() && digits.compare(first, length, limit) <= 0);
}

// The parser wraps integer literals beyond 64 bits into a wrong value without
// a word; such a text is refused instead. Only literals outside strings count.
void refuseHugeIntegers(const std::string& text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            continue;
        }
        const std::size_t start = i;
        const bool negative = c == '-';
        std::size_t end = negative ? i + 1 : i;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        const std::size_t digitsStart = negative ? start + 1 : start;
        const std::string digits = text.substr(digitsStart, end - digitsStart);
        // A fraction or exponent makes the literal a floating-point one, so 1e30 is let through.
        const bool fraction = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
        if (!fraction && !fitsSixtyFourBits(digits, negative)) {
            throw Poco::JSON::JSONException("integer out of the 64-bit range: " + text.substr(start, end - start));
        }
        // The rest of the number (fraction, exponent) is no integer of its own.
        while (end < text.size() && (isDigit(text[end]) || std::strchr(".eE+-", text[end]) != nullptr)) {
            ++end;
        }
        // The loop's own ++i then lands on the first character after the number.
        i = end - 1;
    }
}

} // namespace

Poco::JSON::Object::Ptr jsonParse(const std::string& text) {
    try {
        refuseHugeIntegers(text);
        // With false the handler does not preserve the order of the text, which leaves the members
        // sorted by key.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
        const Poco::Dynamic::Var result = parser.parse(text);
        // A top-level array parses well but holds another pointer type, which extract() would
        // refuse with an exception.
        if (result.type() != typeid(Poco::JSON::Object::Ptr))
            return nullptr;
        return result.extract<Poco::JSON::Object::Ptr>();
    } catch (...) {
        return nullptr;
    }
}

Poco::JSON::Object::Ptr jsonParse(const char* text) {
    // The string is built outside the other overload's try block, so the exception for a null
    // pointer reaches the caller.
    return jsonParse(std::string(text));
}

Poco::JSON::Object::Ptr jsonParse(std::istream& in) {
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        return nullptr;
    }
    return jsonParse(text);
}

namespace {

template <typename Ptr> std::string stringify(const Ptr& value, int indent) {
    std::ostringstream out;
    // Poco takes the indent unsigned: a negative one would ask for ~4 G blanks.
    value->stringify(out, indent > 0 ? static_cast<unsigned>(indent) : 0u);
    return out.str();
}

} // namespace

std::string jsonToString(const Poco::JSON::Object::Ptr& object, int indent) {
    return stringify(object, indent);
}

std::string jsonToString(const Poco::JSON::Array::Ptr& array, int indent) {
    return stringify(array, indent);
}

bool jsonToMap(const Poco::JSON::Object::Ptr& object, std::map<std::string, std::string>* out) {
    if (object.isNull() || out == nullptr)
        return false;
    try {
        // The map is not cleared first: equal keys are overwritten and others stay.
        // {"a":"x","b":2,"c":null} writes a and b, then returns false at c.
        for (const auto& member : *object) {
            const Poco::Dynamic::Var& value = member.second;
            if (value.isEmpty())
                return false;
            (*out)[member.first] = value.isString() ? value.extract<std::string>() : value.convert<std::string>();
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vela
