#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Poco {
class URI;
}

namespace vela {

/// A URI as few bytes as it takes: a playlist keeps thousands of them, and a
/// Poco::URI costs some 200 bytes before its texts. Layout: one byte telling
/// which parts are there, then each present part (scheme unless it is "file",
/// user info, host, port, raw query, fragment) and always the path, a text
/// as its length (7 bits a byte, low bits first) and its bytes, the port as
/// two bytes. Unpacking gives a URI equal to the packed one, part by part.
void packUri(const Poco::URI& uri, std::string& out);

/// The URI packed at `packed`; `into` is overwritten (and its texts' storage
/// reused).
void unpackUri(const char* packed, Poco::URI& into);

/// The decoded path of the URI packed at `packed`, without unpacking it.
std::string_view packedUriPath(const char* packed);

/// How many bytes the URI packed at `packed` takes.
std::size_t packedUriSize(const char* packed);

} // namespace vela
