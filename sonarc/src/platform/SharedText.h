#pragma once

#include <mutex>
#include <string>

/// A text that one thread may replace while others read it: every access
/// copies under the object's own mutex, so no reader ever sees a torn value.
class SharedText {
public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    /// Replaces the text.
    SharedText& operator=(const std::string& text);
    /// A copy of the text.
    std::string get() const;
    operator std::string() const { return get(); }
    bool empty() const;

private:
    mutable std::mutex mutex;
    std::string text; // Protected by mutex.
};
