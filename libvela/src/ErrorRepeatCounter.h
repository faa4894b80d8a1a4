#pragma once

#include "VelaExport.h"

#include <string>

namespace vela {

/// Thins out an error that repeats on every retry: a new text is reported at
/// once, the same text again only at every 20th repetition.
class VELA_API ErrorRepeatCounter {
public:
    /// Counts one occurrence of `text`; true when it is to be logged.
    bool count(const std::string& text);
    /// Repetitions of the current text (0 at its first occurrence).
    int repeats() const noexcept { return repeatCount; }

private:
    std::string lastText;
    int repeatCount = 0;
};

} // namespace vela
