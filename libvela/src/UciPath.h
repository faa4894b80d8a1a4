#pragma once

#include <string>

namespace vela::uci {

/// A section given by name, or by type and position ("@type[i]": from the
/// first for i >= 0, from the last for i < 0).
struct SectionRef {
    std::string name;
    std::string type;
    int index = 0;
    bool byType = false;

    /// The reference as written in a path: the name, or "@type[i]".
    std::string text() const;
};

/// package.section[.option][=value]
struct UciPath {
    std::string package;
    SectionRef section;
    std::string option; ///< empty: the path names the section
    bool hasValue = false;
    std::string value;

    /// The path without its value part.
    std::string text() const;
};

/// Parses `text`; the value part is everything after the first '=', taken as
/// is. Returns false for a missing section, a name with characters outside
/// its set, a malformed "@type[i]" or more than three parts.
bool parsePath(const std::string& text, UciPath& path);

} // namespace vela::uci
