// ctest-labels: portable
#include "Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8TextTest, ValidUtf8IsTheShortestFormOfAScalarValue) {
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true}, // 2, 3 and 4 bytes
        {"\xED\x9F\xBF", true},                              // U+D7FF, below the surrogates
        {"\xF4\x8F\xBF\xBF", true},                          // U+10FFFF
        {"\xC0\x80", false},                                 // overlong NUL
        {"\xE0\x80\x80", false},                             // overlong
        {"\xF0\x80\x80\x80", false},                         // overlong
        {"\xED\xA0\x80", false},                             // a surrogate
        {"\xF4\x90\x80\x80", false},                         // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3", false}, // cut short
        {"ab\xE2\x82", false},
        {"\x80", false},    // a lone continuation byte
        {"caf\xE9", false}, // Latin-1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(vela::isUtf8(c.bytes), c.valid);
    }
}

TEST(Utf8TextTest, OtherBytesAreReadAsWindows1252) {
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},                                         // UTF-8 stays
        {"caf\xE9", "caf\xC3\xA9"},                                             // Latin-1
        {"\x80 \x93quoted\x94", "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D"}, // Windows-1252's own
        {"\x81\x9D", "\xC2\x81\xC2\x9D"},                                       // unassigned: the C1 controls
        {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},                           // mixed: all of it as Windows-1252
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(vela::utf8Text(c.bytes), c.text);
        EXPECT_TRUE(vela::isUtf8(vela::utf8Text(c.bytes)));
    }
}

// Each string is converted on its own, so valid UTF-8 in one string stays
// whatever another one holds.
TEST(Utf8TextTest, JsonTextIsConvertedStringByString) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({"a":"caf\u00e9","b":"x"})", R"({"a":"caf\u00e9","b":"x"})"},
        {"{\"a\":\"caf\xE9\",\"b\":\"\xC3\xA9\"}", "{\"a\":\"caf\xC3\xA9\",\"b\":\"\xC3\xA9\"}"},
        {"{\"a\":\"q\\\"\xE9\\\\\",\"\xE9\":1}", "{\"a\":\"q\\\"\xC3\xA9\\\\\",\"\xC3\xA9\":1}"},
        {"[1,\xE9,\"\xC3\xA9\"]", "[1,\xC3\xA9,\"\xC3\xA9\"]"},
        {"{\"open\":\"\xE9", "{\"open\":\"\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(vela::utf8JsonText(c.json), c.text);
    }
}

TEST(Utf8TextTest, ACutNeverSplitsACharacter) {
    // "a" then characters of 2, 3 and 4 bytes, starting at 1, 3, 6 and 10.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5z";
    const struct {
        std::size_t at;
        std::size_t cut;
    } cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 11}, {12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(vela::utf8CutBefore(text, c.at), c.cut);
    }
    // Text that is no UTF-8 loses three bytes at most.
    const std::string continuations(10, '\x80');
    EXPECT_EQ(vela::utf8CutBefore(continuations, 8), 5u);
    EXPECT_EQ(vela::utf8CutBefore(continuations, 2), 0u);
    EXPECT_EQ(vela::utf8CutBefore(continuations, 40), 40u);
}

} // namespace
