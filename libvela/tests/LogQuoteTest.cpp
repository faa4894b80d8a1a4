// ctest-labels: portable
// ctest-batch
#include "LogQuote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(LogQuoteTest, LongValuesAreCutAt2KiBWithTheirLength) {
    const std::string e = "\xC3\xA9";        // two bytes
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    const struct {
        const char* name;
        std::string text;
        std::string quoted;
    } cases[] = {
        {"empty", "", ""},
        {"ordinary", "http://radio.test/live.mp3", "http://radio.test/live.mp3"},
        {"exactly the limit", std::string(2048, 'a'), std::string(2048, 'a')},
        {"one byte over", std::string(2049, 'a'), std::string(2048, 'a') + kEllipsis + "(2049 bytes)"},
        {"one MiB", std::string(1048576, 'u'), std::string(2048, 'u') + kEllipsis + "(1048576 bytes)"},
        {"a character across the limit", std::string(2047, 'a') + e + "zz",
         std::string(2047, 'a') + kEllipsis + "(2051 bytes)"},
        {"a character ending at the limit", std::string(2046, 'a') + e + "zz",
         std::string(2046, 'a') + e + kEllipsis + "(2050 bytes)"},
        {"a three-byte character across the limit", std::string(2046, 'a') + euro + "z",
         std::string(2046, 'a') + kEllipsis + "(2050 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vela::logQuote(c.text), c.quoted);
    }
}

} // namespace
