#pragma once

#include <string>

namespace vela {

/// Whether a URL's host may be written into a session description or handed
/// to a network protocol: an address literal (IPv6 without its brackets) or
/// a name of letters, digits, "-" and ".". Every byte is checked before the
/// address parser, which stops at a NUL.
bool isPlainHost(const std::string& host);

/// Whether `host` is an IPv6 address literal (without brackets).
bool isIpv6Literal(const std::string& host);

} // namespace vela
