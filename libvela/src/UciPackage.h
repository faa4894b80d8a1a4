#pragma once

#include "UciPath.h"

#include <string>
#include <vector>

namespace vela::uci {

struct UciOption {
    std::string name;
    bool isList = false;
    std::vector<std::string> values; ///< one entry for a plain option
};

struct UciSection {
    std::string type;
    std::string name; ///< empty for an anonymous section
    std::vector<UciOption> options;

    UciOption* findOption(const std::string& optionName);
    const UciOption* findOption(const std::string& optionName) const;
    void removeOption(const std::string& optionName);
};

/// One package in memory: its sections in file order.
class UciPackage {
public:
    /// Reads package text. On a malformed line returns false with `error`
    /// naming `fileName`, the line number and the problem.
    bool parse(const std::string& text, const std::string& fileName, std::string& error);

    /// The package in the written form: a blank line before each
    /// "config <type>[ '<name>']", tab-indented options and lists, values quoted.
    std::string serialize() const;

    /// Index into `sections` of the referenced section, or -1.
    int find(const SectionRef& ref) const;

    /// How a change refers to section `index`: by name, or by its position
    /// among the sections of its type when it has no name.
    SectionRef refTo(int index) const;

    std::vector<UciSection> sections;
};

} // namespace vela::uci
