#include "NumberConversion.h"

#include <cerrno>
#include <cstdlib>

namespace vela {

namespace {

// Runs a strtoll-like conversion with errno cleared, so overflow can be told
// apart, and puts the caller's errno back when the conversion left it alone.
template <typename Value, typename Convert> bool convertWhole(const std::string& text, Value* result, Convert convert) {
    const int savedErrno = errno;
    errno = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    const Value value = convert(begin, &end, 10);
    const int conversionErrno = errno;
    if (conversionErrno == 0)
        errno = savedErrno;

    // Compare with the string's size, not a NUL: "42\0x" has trailing characters.
    if (end == begin || conversionErrno != 0 || end != begin + text.size())
        return false;
    *result = value;
    return true;
}

} // namespace

bool convertToSigned(const std::string& text, long long* out, long long min, long long max) {
    long long value = 0;
    if (!convertWhole(text, &value, std::strtoll))
        return false;
    if (value < min || value > max)
        return false;
    if (out != nullptr)
        *out = value;
    return true;
}

bool convertToUnsigned(const std::string& text, unsigned long long* out, unsigned long long min,
                       unsigned long long max) {
    if (!text.empty() && text[0] == '-')
        return false;
    unsigned long long value = 0;
    if (!convertWhole(text, &value, std::strtoull))
        return false;
    if (value < min || value > max)
        return false;
    if (out != nullptr)
        *out = value;
    return true;
}

} // namespace vela
