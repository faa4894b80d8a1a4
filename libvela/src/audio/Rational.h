#pragma once

#include "VelaExport.h"

#include <cstdint>

namespace vela {

/// A time base or other ratio of two signed 32-bit integers, for example
/// 1/48000 or 1/90000. Copied by value; the destructor is its only virtual
/// operation.
class VELA_API Rational {
public:
    Rational() = default;
    Rational(std::int32_t num, std::int32_t den) : numerator(num), denominator(den) {}
    Rational(const Rational&) = default;
    Rational& operator=(const Rational&) = default;
    virtual ~Rational() = default;

    std::int32_t numerator = 0;
    std::int32_t denominator = 1;
};

} // namespace vela
