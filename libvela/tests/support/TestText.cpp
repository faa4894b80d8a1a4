/*
 * Builds and takes apart strings for comparisons in tests.
 */
#include "TestText.h"

#include <sstream>

namespace vela::test {

std::string repeated(const std::string& unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // "a\nb\n" gives two lines, as a final line end starts no further one; empty text gives
        // none.
        lines.push_back(line);
    }
    return lines;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    // Searching on from one past each hit finds overlaps: "aa" in "aaa" counts 2.
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace vela::test
