/*
 * Plain std::string helpers that keep no state between calls, so each result depends on the
 * arguments alone. They compare exact characters, without regard to case folding or locale.
 */
#include "Strings.h"

namespace vela {

unsigned Strings::replace(std::string* text, const std::string& from, const std::string& to) {
    if (text == nullptr || from.empty())
        return 0;
    unsigned count = 0;
    std::string::size_type pos = 0;
    while ((pos = text->find(from, pos)) != std::string::npos) {
        text->replace(pos, from.size(), to);
        // Stepping over the inserted text ends the loop even when `to` contains `from`: "a" to
        // "aa" turns "aba" into "aabaa" with a count of 2.
        pos += to.size();
        ++count;
    }
    return count;
}

std::vector<std::string> Strings::split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    // An empty delimiter would be found at every position without advancing.
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        if (pos == start && !keepEmpty)
            pieces.emplace_back();
        pieces.push_back(text.substr(start, pos - start));
        // With "a,b," the second step leaves start at 4, the text's size, so the loop ends without
        // a piece for the trailing delimiter.
        start = pos + delimiter.size();
    }
    return pieces;
}

bool Strings::endsWith(const std::string& text, const std::string& suffix) {
    // Without this check the unsigned subtraction below would wrap around for a suffix longer than
    // the text.
    if (text.size() < suffix.size())
        return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Strings::startsWith(const std::string& text, const std::string& prefix) {
    if (prefix.empty() || text.empty() || text.size() < prefix.size())
        return false;
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace vela
