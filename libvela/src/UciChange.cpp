/*
 * Converts changes between their one-line text and UciChange, and applies them to a package in
 * memory. Applying the parsed lines in order to the same starting package repeats the edits they
 * record. Each function checks its input itself, since lines may come from a file.
 */
#include "UciChange.h"

#include "UciText.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace vela::uci {

std::string formatChange(const UciChange& change) {
    std::string line = change.remove ? "-" : "";
    line += change.path.text();
    if (change.path.hasValue)
        line += "=" + quote(change.path.value);
    return line;
}

bool parseChange(const std::string& line, UciChange& change, std::string& error) {
    change = UciChange();
    std::string text = line;
    if (!text.empty() && text[0] == '-') {
        change.remove = true;
        text.erase(0, 1);
    }
    // The first '=' ends the path, so later ones belong to the value, as in "p.s.o='a=b'". Without
    // one, substr takes the whole text as the path.
    const std::size_t equals = text.find('=');
    if (!parsePath(text.substr(0, equals), change.path)) {
        error = "malformed change";
        return false;
    }
    if (equals == std::string::npos) {
        // Only a removal can do without a value; an assignment would have nothing to assign.
        if (change.remove)
            return true;
        error = "change without a value";
        return false;
    }
    std::vector<std::string> tokens;
    if (!tokenize(text.substr(equals + 1), tokens, error))
        return false;
    if (tokens.size() != 1) {
        error = "malformed change value";
        return false;
    }
    change.path.hasValue = true;
    change.path.value = tokens[0];
    return true;
}

bool leadingIndex(const std::string& value, int& index) {
    if (value.empty() || value[0] < '0' || value[0] > '9')
        return false;
    std::int32_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            break;
        const std::int32_t digit = c - '0';
        // Tests before multiplying, so the sum never overflows. With number at 214748364, digit 7
        // passes and gives 2147483647, but digit 8 lowers the limit to 214748363 and is refused.
        if (number > (std::numeric_limits<std::int32_t>::max() - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    index = number;
    return true;
}

bool applyChange(UciPackage& package, const UciChange& change) {
    const UciPath& path = change.path;
    const int at = package.find(path.section);

    if (!change.remove && path.option.empty()) {
        if (!path.hasValue || !isTypeName(path.value))
            return false;
        // An existing section only changes its type and keeps its options.
        if (at >= 0) {
            package.sections[at].type = path.value;
        } else {
            // A reference by type and position carries no name to create a section with.
            if (path.section.byType)
                return false;
            package.sections.push_back(UciSection{path.value, path.section.name, {}});
        }
        return true;
    }
    if (at < 0)
        return false;
    UciSection& section = package.sections[at];

    if (!change.remove) {
        // Checked before the option is added below, so a refused value leaves no empty option
        // behind.
        if (!path.hasValue || !isValue(path.value))
            return false;
        UciOption* option = section.findOption(path.option);
        if (!option) {
            section.options.push_back(UciOption{path.option, false, {}});
            option = &section.options.back();
        }
        // Assigning to a list replaces all its entries with the one value and makes it a plain
        // option.
        option->isList = false;
        option->values.assign(1, path.value);
        return true;
    }
    if (path.option.empty()) {
        package.sections.erase(package.sections.begin() + at);
        return true;
    }
    UciOption* option = section.findOption(path.option);
    if (!option)
        return false;
    // A value matters only for a list, where it is the index; a plain option is removed whatever
    // the value says.
    if (path.hasValue && option->isList) {
        int index = 0;
        if (!leadingIndex(path.value, index) || static_cast<std::size_t>(index) >= option->values.size())
            return false;
        option->values.erase(option->values.begin() + index);
        // When the last entry goes, control falls through and removes the option too, so no list
        // is left without values.
        if (!option->values.empty())
            return true;
    }
    section.removeOption(path.option);
    return true;
}

} // namespace vela::uci
