#pragma once

#include "VelaExport.h"

#include <string>

namespace vela {

/// What a log line shows in place of a password.
inline constexpr const char* kRedactedPassword = "********";

/// `text` with every password it shows replaced by kRedactedPassword, the
/// rest kept byte for byte: the value of a JSON member whose name ends in
/// "password" (in any case; also in a JSON text quoted inside a JSON string)
/// and the password of a URL's user information ("ftp://user:pw@host", also
/// with its slashes escaped as JSON text writes them). Meant for log lines,
/// which are world-readable on the device; the text need not be valid JSON.
VELA_API std::string redactPasswords(const std::string& text);

/// redactPasswords of `head`, the beginning of a longer text: a password
/// that runs to its end, whose end is not seen, is masked to its end.
std::string redactPasswordsOfHead(const std::string& head);

} // namespace vela
