#include "QuotedText.h"

#include "LogRedaction.h"
#include "Utf8Text.h"

#include <algorithm>

namespace {

void appendEscaped(std::string& out, unsigned char code) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[code >> 4];
    out += digits[code & 0xF];
}

/// `text`, valid UTF-8, with its backslashes and control characters escaped.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            appendEscaped(out, byte);
        } else if (byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            // U+0080-U+009F, the C1 controls: some terminals act on them.
            appendEscaped(out, static_cast<unsigned char>(text[++at]));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

namespace vela {

std::string quotedText(const std::string& received) {
    return quotedText(received, received.size());
}

std::string quotedText(const std::string& head, std::size_t wholeBytes) {
    // A longer text is masked and read in its head only, so that its cost
    // stays that of what is kept: the head keeps a margin past the cut for
    // a URL or a member across it, and what runs past the head is masked to
    // its end.
    std::size_t window = head.size();
    if (window > kQuoteHeadBytes) {
        window = utf8CutBefore(head, kQuoteHeadBytes);
    }
    const bool whole = window == head.size() && head.size() >= wholeBytes;
    // Masked before the cut, so that no cut leaves half a password.
    const std::string text = whole ? redactPasswords(head) : redactPasswordsOfHead(head.substr(0, window));
    const bool utf8 = isUtf8(text);
    std::size_t kept = text.size();
    if (kept > kQuoteLimitBytes) {
        // In text that is no UTF-8 each byte is a character.
        kept = utf8 ? utf8CutBefore(text, kQuoteLimitBytes) : kQuoteLimitBytes;
    }
    const std::string shown = text.substr(0, kept);
    std::string quoted = escaped(utf8 ? shown : utf8FromWindows1252(shown));
    if (kept < text.size() || !whole) {
        quoted += "\xE2\x80\xA6(" + std::to_string(std::max(wholeBytes, head.size())) + " bytes)";
    }
    return quoted;
}

} // namespace vela
