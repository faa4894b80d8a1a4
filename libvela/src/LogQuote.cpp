#include "LogQuote.h"

namespace vela {

std::string logQuote(const std::string& text) {
    if (text.size() <= kLogQuoteLimit) {
        return text;
    }
    std::size_t cut = kLogQuoteLimit;
    // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "\xE2\x80\xA6(" + std::to_string(text.size()) + " bytes)";
}

} // namespace vela
