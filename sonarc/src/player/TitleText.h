#pragma once

#include <string>

/// A stream title as UTF-8 text. Valid UTF-8 comes back unchanged; any other
/// byte string is taken as Windows-1252 (Latin-1 with printable characters
/// in 0x80-0x9F), as older stations send it, so that no letter is lost.
/// Overlong forms, surrogates and code points above U+10FFFF are not valid
/// UTF-8. Never throws but std::bad_alloc.
std::string titleText(const std::string& bytes);
