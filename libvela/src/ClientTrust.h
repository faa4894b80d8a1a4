#pragma once

#include "VelaExport.h"

#include <optional>
#include <string>

namespace vela {

/// Makes the CA certificates of `caFile` (PEM) what every https client of
/// the process trusts: the network library's default client context, which
/// refuses a peer whose certificate or host name does not verify, and the
/// media library's inputs, whose own TLS layer then verifies the same way
/// against the same file. A file that does not exist trusts no CA. TLS must
/// be initialised; call it at start, before the first https connection.
VELA_API void installClientTrust(const std::string& caFile);

/// The file named to the last installClientTrust; nothing before the first
/// (the media library's inputs then verify against the system's CAs).
VELA_API std::optional<std::string> clientTrustFile();

} // namespace vela
