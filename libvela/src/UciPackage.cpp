/*
 * Holds a package as an ordered list of sections, each with ordered options, and converts it from
 * and to the configuration text. parse splits the text into lines and tokens and adds to the
 * section opened last. find and refTo are counterparts: one turns a reference into an index, the
 * other an index into a reference. Indexes stay valid only until sections are added or removed.
 */
#include "UciPackage.h"

#include "UciText.h"

#include <algorithm>

namespace vela::uci {

UciOption* UciSection::findOption(const std::string& optionName) {
    for (auto& option : options) {
        if (option.name == optionName)
            return &option;
    }
    return nullptr;
}

const UciOption* UciSection::findOption(const std::string& optionName) const {
    // The cast lets both overloads share one search; that search modifies nothing, so a const
    // section is not changed.
    return const_cast<UciSection*>(this)->findOption(optionName);
}

void UciSection::removeOption(const std::string& optionName) {
    options.erase(
        std::remove_if(options.begin(), options.end(), [&](const UciOption& o) { return o.name == optionName; }),
        options.end());
}

// Replaces the earlier content. `current` is the index of the section that receives options, or -1
// before the first "config" line.
bool UciPackage::parse(const std::string& text, const std::string& fileName, std::string& error) {
    sections.clear();
    int current = -1;
    int lineNumber = 0;
    std::size_t start = 0;
    // Every error goes through here, which empties the package so that no half-read content
    // remains.
    auto fail = [&](const std::string& problem) {
        error = fileName + ":" + std::to_string(lineNumber) + ": " + problem;
        sections.clear();
        return false;
    };
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // For a last line without a line break, end is the text's size, so start passes it and the
        // loop stops.
        start = end + 1;
        ++lineNumber;

        std::vector<std::string> tokens;
        std::string problem;
        if (!tokenize(line, tokens, problem))
            return fail(problem);
        // Blank lines yield no tokens, and "package" lines are skipped, so serialize doesn't write
        // them back.
        if (tokens.empty() || tokens[0] == "package")
            continue;
        const std::string& keyword = tokens[0];
        if (keyword == "config") {
            if (tokens.size() < 2 || tokens.size() > 3)
                return fail("expected 'config <type> [<name>]'");
            if (!isTypeName(tokens[1]))
                return fail("invalid section type '" + tokens[1] + "'");
            SectionRef ref;
            if (tokens.size() == 3) {
                if (!isName(tokens[2]))
                    return fail("invalid section name '" + tokens[2] + "'");
                ref.name = tokens[2];
                // The search runs only for a named section: an empty name would match the first
                // unnamed one and merge two separate sections.
                current = find(ref);
            } else {
                current = -1;
            }
            // A repeated name continues the earlier section, with the new type.
            if (current < 0) {
                sections.push_back(UciSection{tokens[1], ref.name, {}});
                current = static_cast<int>(sections.size()) - 1;
            } else {
                sections[current].type = tokens[1];
            }
        } else if (keyword == "option" || keyword == "list") {
            if (current < 0)
                return fail("'" + keyword + "' outside of a section");
            if (tokens.size() != 3)
                return fail("expected '" + keyword + " <name> <value>'");
            if (!isName(tokens[1]))
                return fail("invalid option name '" + tokens[1] + "'");
            if (!isValue(tokens[2]))
                return fail("invalid character in value");
            UciSection& section = sections[current];
            UciOption* option = section.findOption(tokens[1]);
            if (keyword == "option") {
                if (!option) {
                    section.options.push_back(UciOption{tokens[1], false, {}});
                    option = &section.options.back();
                }
                // A later "option" line wins over earlier lines of the same name, even over a
                // whole list.
                option->isList = false;
                option->values.assign(1, tokens[2]);
            } else if (option) {
                // A "list" line after a plain option turns it into a list and keeps the old value
                // first: "option x a" then "list x b" gives a, b.
                option->isList = true;
                option->values.push_back(tokens[2]);
            } else {
                section.options.push_back(UciOption{tokens[1], true, {tokens[2]}});
            }
        } else {
            return fail("unknown keyword '" + keyword + "'");
        }
    }
    return true;
}

// Builds the text from the stored sections alone, in their order, so comments and the original
// spacing are not reproduced. Each list entry gets its own line, which parse gathers into one list
// again.
std::string UciPackage::serialize() const {
    std::string out;
    for (const auto& section : sections) {
        out += "\nconfig " + section.type;
        if (!section.name.empty())
            out += " " + quote(section.name);
        out += "\n";
        for (const auto& option : section.options) {
            for (const auto& value : option.values)
                out += std::string(option.isList ? "\tlist " : "\toption ") + option.name + " " + quote(value) + "\n";
        }
    }
    return out;
}

int UciPackage::find(const SectionRef& ref) const {
    const int count = static_cast<int>(sections.size());
    if (!ref.byType) {
        for (int i = 0; i < count; ++i) {
            if (sections[i].name == ref.name)
                return i;
        }
        return -1;
    }
    // Collects the indexes of all sections of the type, named ones included, so that negative
    // positions can count from the end.
    std::vector<int> ofType;
    for (int i = 0; i < count; ++i) {
        if (sections[i].type == ref.type)
            ofType.push_back(i);
    }
    const int n = static_cast<int>(ofType.size());
    // With three matches, -1 becomes 2, the last one, while -4 becomes -1 and is rejected below.
    const int position = ref.index >= 0 ? ref.index : n + ref.index;
    if (position < 0 || position >= n)
        return -1;
    return ofType[position];
}

// `index` must be a valid position in `sections`; it isn't checked. A name is preferred because it
// still fits after other sections are added or removed.
SectionRef UciPackage::refTo(int index) const {
    SectionRef ref;
    const UciSection& section = sections[index];
    if (!section.name.empty()) {
        ref.name = section.name;
        return ref;
    }
    ref.byType = true;
    ref.type = section.type;
    // Counts the earlier sections of the same type, named or not, just as find does. For the types
    // rule, zone, rule, index 2 gives "@rule[1]", which find turns back into 2.
    for (int i = 0; i < index; ++i) {
        if (sections[i].type == section.type)
            ++ref.index;
    }
    return ref;
}

} // namespace vela::uci
