#pragma once

#include "VelaExport.h"

#include <limits>
#include <string>
#include <type_traits>

namespace vela {

/// Base-10 text to a signed 64-bit value in [min, max] (bounds inclusive).
/// Leading white space and one sign are accepted; the whole text must be
/// consumed. Returns false for no digits, overflow, trailing characters or a
/// value out of range, leaving `*out` untouched; on success stores the value
/// when `out` is not null. `errno` keeps its previous value unless the
/// conversion itself set it.
VELA_API bool convertToSigned(const std::string& text, long long* out, long long min, long long max);

/// The same with the unsigned 64-bit rules. Text starting with "-" is
/// rejected; a minus after leading blanks wraps modulo 2^64 as strtoull does,
/// so only the range test can reject it.
VELA_API bool convertToUnsigned(const std::string& text, unsigned long long* out, unsigned long long min,
                                unsigned long long max);

/// Whole-text decimal conversion into the full range of a signed integer
/// type. Returns false and leaves `*value` untouched on failure.
template <typename T> bool toInteger(const std::string& text, T* value) {
    static_assert(std::is_integral<T>::value && std::is_signed<T>::value, "toInteger converts to signed integer types");
    long long converted = 0;
    if (!convertToSigned(text, &converted, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
        return false;
    }
    if (value != nullptr)
        *value = static_cast<T>(converted);
    return true;
}

} // namespace vela
