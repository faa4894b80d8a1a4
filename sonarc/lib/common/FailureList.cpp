#include "common/FailureList.h"

#include "LogRedaction.h"
#include "Utf8Text.h"

namespace {

const std::string ELLIPSIS = "\xE2\x80\xA6";
// "more failures: " and the longest count, with its line end.
constexpr std::size_t SUMMARY_BYTES = 15 + 20 + 1;
} // namespace

void FailureList::add(const std::string& line) {
    ++count;
    if (count > keptCount + 1) {
        // One was left out already: the lines kept stay the first ones.
        return;
    }
    const std::size_t room = MAX_BYTES - SUMMARY_BYTES - kept.size();
    if (line.size() <= room) {
        kept += line;
        ++keptCount;
    } else if (keptCount == 0) {
        const std::size_t end = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
        kept = fit(line.substr(0, end), room - 1) + "\n";
        keptCount = 1;
    }
}

std::string FailureList::text() const {
    if (count == keptCount) {
        return kept;
    }
    return kept + "more failures: " + std::to_string(count - keptCount) + "\n";
}

std::string FailureList::fit(const std::string& text, std::size_t limit) {
    // Masked before the cut, so that no cut leaves half a password.
    const std::string masked = vela::redactPasswords(text);
    if (masked.size() <= limit) {
        return masked;
    }
    return masked.substr(0, vela::utf8CutBefore(masked, limit - ELLIPSIS.size())) + ELLIPSIS;
}
