/*
 * Checks text for valid UTF-8 and converts what fails the check from Windows-1252. sequenceLength
 * judges one character at a time and isUtf8 steps through the text with it. utf8Text decides for
 * its whole input at once, whereas utf8JsonText applies it separately to each string and to each
 * run between strings, so one bad string does not alter its neighbours.
 */
#include "Utf8Text.h"

#include <algorithm>
#include <cstdint>

namespace {

/// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t sequenceLength(const std::string& text, std::size_t at) noexcept {
    // Reads text[at] at once, so `at` must lie inside the text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The range of the second byte narrows where overlong forms,
    // surrogates and code points past U+10FFFF would begin.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the final branch, as
    // do stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 to E0 9F would encode values below 0x800, which fit in two bytes; ED A0 would
        // begin the surrogates at U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (text.size() - at < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

/// Windows-1252 in 0x80-0x9F; its five unassigned bytes stay the C1
/// controls that Latin-1 has there.
const std::uint16_t kWindows1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// A 16-bit code needs at most three bytes: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint16_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

namespace vela {

bool isUtf8(const std::string& bytes) noexcept {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::size_t utf8CutBefore(const std::string& text, std::size_t at) noexcept {
    // A UTF-8 character has at most three bytes after its first.
    for (int step = 0; step < 3 && at > 0 && at < text.size(); ++step) {
        // With `at` on the last byte of E2 82 AC, two steps back reach E2, which is no
        // continuation byte, and the cut falls before the character.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            break;
        }
        --at;
    }
    return at;
}

std::string utf8FromWindows1252(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Outside 0x80-0x9F the byte value is itself the code point.
        appendUtf8(text, byte >= 0x80 && byte <= 0x9F ? kWindows1252[byte - 0x80] : byte);
    }
    return text;
}

std::string utf8Text(const std::string& bytes) {
    return isUtf8(bytes) ? bytes : utf8FromWindows1252(bytes);
}

std::string utf8JsonText(const std::string& json) {
    if (isUtf8(json)) {
        return json;
    }
    std::string text;
    text.reserve(json.size() + json.size() / 2);
    std::size_t at = 0;
    while (at < json.size()) {
        const std::size_t open = json.find('"', at);
        const std::size_t between = open == std::string::npos ? json.size() : open;
        text += utf8Text(json.substr(at, between - at));
        if (open == std::string::npos) {
            break;
        }
        // A string ends at the first quote that no backslash escapes; an
        // unterminated one runs to the end.
        std::size_t close = open + 1;
        // Searching by bytes is sound because neither '"' nor '\\' occurs inside a multi-byte
        // UTF-8 character.
        while (close < json.size() && json[close] != '"') {
            close += json[close] == '\\' ? 2 : 1;
        }
        // A backslash as the last byte makes the step of 2 overshoot the end by one.
        close = std::min(close, json.size());
        text += '"';
        text += utf8Text(json.substr(open + 1, close - open - 1));
        // An unterminated string gets no closing quote; `at` then passes the end and the loop
        // stops.
        if (close < json.size()) {
            text += '"';
        }
        at = close + 1;
    }
    return text;
}

} // namespace vela
