#pragma once

#include <string>

namespace vela {

/// `text` fit to quote in a log line or an error: printable ASCII stays,
/// a backslash is doubled, CR, LF and tab read \r, \n and \t, any other
/// byte \xNN. Text from the outside can then add no line of its own.
std::string escapedText(const std::string& text);

} // namespace vela
