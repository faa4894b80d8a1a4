#include "QuotedText.h"

#include "LogRedaction.h"
#include "Utf8Text.h"

namespace {

/// How much of a longer text is masked and read for its quote.
constexpr std::size_t kQuoteHeadBytes = 4 * vela::kQuoteLimitBytes;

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
    // A longer text is masked and read in its head only, so that its cost
    // stays that of what is kept: the head keeps a margin past the cut for
    // a URL or a member across it, and what runs past the head is masked to
    // its end.
    std::size_t window = received.size();
    if (window > kQuoteHeadBytes) {
        window = utf8CutBefore(received, kQuoteHeadBytes);
    }
    // Masked before the cut, so that no cut leaves half a password.
    const std::string text =
        window < received.size() ? redactPasswordsOfHead(received.substr(0, window)) : redactPasswords(received);
    const bool utf8 = isUtf8(text);
    std::size_t kept = text.size();
    if (kept > kQuoteLimitBytes) {
        // In text that is no UTF-8 each byte is a character.
        kept = utf8 ? utf8CutBefore(text, kQuoteLimitBytes) : kQuoteLimitBytes;
    }
    const std::string head = text.substr(0, kept);
    std::string quoted = escaped(utf8 ? head : utf8FromWindows1252(head));
    if (kept < text.size() || window < received.size()) {
        quoted += "\xE2\x80\xA6(" + std::to_string(received.size()) + " bytes)";
    }
    return quoted;
}

} // namespace vela
