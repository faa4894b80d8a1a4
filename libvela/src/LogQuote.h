#pragma once

#include "VelaExport.h"

#include <cstddef>
#include <string>

namespace vela {

/// How much of one value from the outside a log line quotes.
inline constexpr std::size_t kLogQuoteLimit = 2048;

/// `text` as a log line quotes it: whole up to kLogQuoteLimit bytes; a
/// longer one is cut there (not inside a UTF-8 sequence) and followed by
/// "…(N bytes)", its whole length. One long value then cannot push the log,
/// rotations and all, out of the device.
VELA_API std::string logQuote(const std::string& text);

} // namespace vela
