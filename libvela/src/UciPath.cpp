/*
 * Converts between the text of a path and its parsed form. parsePath cuts the value off, splits
 * the rest at dots and checks each part, while parseSection chooses between a plain name and the
 * "@type[i]" form. The text() methods join the parts again without checking them.
 */
#include "UciPath.h"

#include "UciText.h"

#include <vector>

namespace vela::uci {

namespace {

// Sets `index` only on success; a lone "-" has no digits and fails.
bool parseIndex(const std::string& text, int& index) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        i = 1;
    // Nine digits cannot overflow an int.
    if (text.size() == i || text.size() - i > 9)
        return false;
    int value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    index = negative ? -value : value;
    return true;
}

bool parseSection(const std::string& text, SectionRef& ref) {
    ref = SectionRef();
    if (text.empty() || text[0] != '@') {
        ref.name = text;
        return isName(text);
    }
    // For "@wifi-iface[-1]", `open` is 11 and the index text has 15 - 11 - 2 = 2 characters. With
    // a '[' found and ']' last, that length cannot drop below zero.
    const std::size_t open = text.find('[');
    if (open == std::string::npos || text.back() != ']')
        return false;
    ref.byType = true;
    ref.type = text.substr(1, open - 1);
    return isTypeName(ref.type) && parseIndex(text.substr(open + 1, text.size() - open - 2), ref.index);
}

} // namespace

std::string SectionRef::text() const {
    return byType ? "@" + type + "[" + std::to_string(index) + "]" : name;
}

std::string UciPath::text() const {
    std::string out = package + "." + section.text();
    if (!option.empty())
        out += "." + option;
    return out;
}

bool parsePath(const std::string& text, UciPath& path) {
    path = UciPath();
    std::string names = text;
    // The value goes first, so that dots in it, as in "a.b.c=1.2", do not count as separators.
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
        names = text.substr(0, equals);
        path.hasValue = true;
        path.value = text.substr(equals + 1);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = names.find('.', start);
        parts.push_back(names.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    path.package = parts[0];
    if (!isPackageName(path.package) || !parseSection(parts[1], path.section))
        return false;
    if (parts.size() == 3) {
        // A trailing dot gives an empty third part, which isName rejects, so it cannot pass for a
        // path to the section.
        path.option = parts[2];
        if (!isName(path.option))
            return false;
    }
    return true;
}

} // namespace vela::uci
