#pragma once

#include "VelaExport.h"

#include <cstddef>
#include <string>

namespace vela {

/// Whether `bytes` is valid UTF-8. Overlong forms, surrogates and code
/// points above U+10FFFF are not. Never throws.
VELA_API bool isUtf8(const std::string& bytes) noexcept;

/// Where to cut `text` at byte `at` without splitting a UTF-8 character:
/// `at`, or up to three bytes before it while continuation bytes (10xxxxxx)
/// begin there, so that text that is no UTF-8 loses three bytes at most.
/// `at` at or past the end comes back unchanged. Never throws.
VELA_API std::size_t utf8CutBefore(const std::string& text, std::size_t at) noexcept;

/// `bytes` read as Windows-1252 (Latin-1 with printable characters in
/// 0x80-0x9F) and written as UTF-8. Never throws but std::bad_alloc.
VELA_API std::string utf8FromWindows1252(const std::string& bytes);

/// Text from outside (a station's title, a header, a URL) as UTF-8: valid
/// UTF-8 comes back unchanged, any other byte string is read as
/// Windows-1252, as older stations send it, so that no letter is lost.
/// Never throws but std::bad_alloc.
VELA_API std::string utf8Text(const std::string& bytes);

/// JSON text as valid UTF-8 for peers that require it (a websocket's text
/// frame): each string whose bytes are not UTF-8 is read as utf8Text reads
/// it, and so is any such run between strings. Valid UTF-8 comes back
/// unchanged. Never throws but std::bad_alloc.
VELA_API std::string utf8JsonText(const std::string& json);

} // namespace vela
