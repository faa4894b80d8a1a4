#include "LogRedaction.h"

#include <algorithm>
#include <cctype>

namespace vela {

namespace {

const std::string kMemberName = "password";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipBlanks(const std::string& text, std::size_t at) {
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return at;
}

/// Where "password" (in any case) next occurs from `from`; npos when it does not.
std::size_t findMemberName(const std::string& text, std::size_t from) {
    const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())), text.end(),
                                   kMemberName.begin(), kMemberName.end(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return found == text.end() ? std::string::npos : static_cast<std::size_t>(found - text.begin());
}

/// The end of the JSON string value beginning at `at` (after its opening
/// quote): the position of its closing quote. `nested` reads a string of a
/// JSON text that is itself quoted in a JSON string, where every quote and
/// backslash of the inner text comes escaped.
std::size_t stringEnd(const std::string& text, std::size_t at, bool nested) {
    bool escaped = false;
    while (at < text.size()) {
        char c = text[at];
        std::size_t width = 1;
        if (nested) {
            if (c == '"') {
                return at; // the outer string ends, and the inner one with it
            }
            if (c == '\\' && at + 1 < text.size()) {
                c = text[at + 1];
                width = 2;
            }
        }
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            return at;
        }
        at += width;
    }
    return text.size();
}

/// The values of members named "...password".
std::string redactMembers(const std::string& text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = findMemberName(text, 0); at != std::string::npos; at = findMemberName(text, at)) {
        std::size_t p = at + kMemberName.size();
        at = p;
        // The name must end here, then comes its value.
        bool nested = false;
        if (p < text.size() && text[p] == '"') {
            ++p;
        } else if (text.compare(p, 2, "\\\"") == 0) {
            nested = true;
            p += 2;
        } else {
            continue;
        }
        p = skipBlanks(text, p);
        if (p >= text.size() || text[p] != ':') {
            continue;
        }
        p = skipBlanks(text, p + 1);
        std::size_t begin = p;
        std::size_t end = p;
        if (!nested && p < text.size() && text[p] == '"') {
            begin = p + 1;
            end = stringEnd(text, begin, false);
        } else if (nested && text.compare(p, 2, "\\\"") == 0) {
            begin = p + 2;
            end = stringEnd(text, begin, true);
        } else {
            // A number, or what a log line made of the value.
            while (end < text.size() && std::string(",}]\"\\ \t\r\n").find(text[end]) == std::string::npos) {
                ++end;
            }
        }
        if (end > begin) {
            out.append(text, copied, begin - copied);
            out += kRedactedPassword;
            copied = end;
        }
        at = std::max(at, end);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

/// The passwords of URLs' user information. In a `cut` text an authority
/// that runs to the end may have its '@' past the cut: all of it after the
/// first ':' is masked.
std::string redactUrls(const std::string& text, bool cut) {
    std::string out;
    std::size_t copied = 0;
    // Each mark's next place, searched again only once passed: searching
    // both from every URL would read the text to its end each time.
    std::size_t plain = text.find("://");
    std::size_t escaped = text.find(":\\/\\/");
    for (;;) {
        const std::size_t mark = std::min(plain, escaped);
        if (mark == std::string::npos) {
            break;
        }
        const std::size_t begin = mark + (mark == plain ? 3 : 5);
        // The authority ends at its path, query or fragment, at the line's
        // end or where the JSON string holding the URL ends. A blank does
        // not end it: the URI library takes one into a user information.
        std::size_t end = begin;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '/' || c == '?' || c == '#' || c == '\n' || c == '\r' || (c == '"' && text[end - 1] != '\\') ||
                (c == '\\' && end + 1 < text.size() && text[end + 1] == '/')) {
                break;
            }
            ++end;
        }
        if (plain < end) {
            plain = text.find("://", end);
        }
        if (escaped < end) {
            escaped = text.find(":\\/\\/", end);
        }
        std::size_t sign = end;
        if (cut && end == text.size()) {
            sign = end + 1; // masked to the end, as if its '@' came next
        } else {
            while (sign > begin && text[sign - 1] != '@') {
                --sign;
            }
        }
        if (sign == begin) {
            continue;
        }
        const std::size_t atSign = sign - 1;
        const std::size_t colon =
            static_cast<std::size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                               text.begin() + static_cast<std::ptrdiff_t>(atSign), ':') -
                                     text.begin());
        if (colon >= atSign || colon + 1 == atSign) {
            continue; // a user name alone, or an empty password
        }
        out.append(text, copied, colon + 1 - copied);
        out += kRedactedPassword;
        copied = atSign;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

std::string redactPasswords(const std::string& text) {
    return redactUrls(redactMembers(text), false);
}

std::string redactPasswordsOfHead(const std::string& head) {
    // A member's value running to the end is masked to the end already.
    return redactUrls(redactMembers(head), true);
}

} // namespace vela
