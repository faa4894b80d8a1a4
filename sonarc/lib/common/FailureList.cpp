#include "common/FailureList.h"

namespace {

const std::string ELLIPSIS = "\xE2\x80\xA6";
// "more failures: " and the longest count, with its line end.
constexpr std::size_t SUMMARY_BYTES = 15 + 20 + 1;
// A UTF-8 character has at most three bytes after its first.
constexpr std::size_t MAX_CONTINUATION_BYTES = 3;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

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
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit - ELLIPSIS.size();
    // Back to the first byte of the character the cut falls in. Text that is
    // no UTF-8 is read a byte a character: it loses a few bytes at most.
    for (std::size_t step = 0; step < MAX_CONTINUATION_BYTES && end > 0 && isContinuationByte(text[end]); ++step) {
        --end;
    }
    return text.substr(0, end) + ELLIPSIS;
}
