#pragma once

#include "VelaExport.h"

#include <string>
#include <vector>

namespace vela {

/// Small stateless text operations. None of them logs or throws (beyond
/// allocation failures).
class VELA_API Strings {
public:
    Strings() = delete;

    /// Replaces every occurrence of `from` in `*text` by `to`, left to right;
    /// inserted text is never rescanned. Returns the number of replacements;
    /// an empty `from` (or a null `text`) changes nothing and returns 0.
    static unsigned replace(std::string* text, const std::string& from, const std::string& to);

    /// Splits `text` on the whole string `delimiter`. A delimiter at the very
    /// end adds no empty piece; one at the start, or two adjacent ones, give an
    /// empty piece. With `keepEmpty` false each empty piece is preceded by an
    /// extra empty entry (callers that pass false reject empty entries anyway).
    /// Empty text gives no pieces; an empty delimiter gives `text` whole.
    static std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keepEmpty);

    /// Whether `text` ends with `suffix`; an empty suffix always matches.
    static bool endsWith(const std::string& text, const std::string& suffix);

    /// Whether `text` starts with `prefix`; an empty prefix or text never matches.
    static bool startsWith(const std::string& text, const std::string& prefix);
};

} // namespace vela
