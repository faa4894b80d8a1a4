#pragma once

#include <cstddef>
#include <string>

/// The failures of one refresh, one line each, joined into its error text
/// within MAX_BYTES: the first lines whole, then how many more there were. A
/// playlist may list any number of names that all fail, and the text goes
/// into a portal answer.
class FailureList {
public:
    static constexpr std::size_t MAX_BYTES = 4096;

    /// Notes one failure, a line ending in "\n".
    void add(const std::string& line);
    bool empty() const noexcept { return count == 0; }
    /// The lines kept, then "more failures: N\n" when N were left out. A
    /// first line longer than the text may be is cut (fit).
    std::string text() const;

    /// `text` with its passwords masked (vela::redactPasswords), or when that
    /// is longer than `limit` bytes (at least 3) its start and "…" within
    /// them, cut before a UTF-8 character rather than inside it.
    static std::string fit(const std::string& text, std::size_t limit);

private:
    std::string kept;
    std::size_t keptCount = 0;
    std::size_t count = 0;
};
