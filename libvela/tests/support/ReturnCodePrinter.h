#pragma once

#include "ReturnCode.h"

#include <ostream>

namespace vela {

/// Lets a failed EXPECT_EQ on two results print them readably.
inline void PrintTo(const ReturnCode& result, std::ostream* out) {
    *out << result.text << " (" << result.code << ")";
}

} // namespace vela
