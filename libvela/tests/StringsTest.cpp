// ctest-labels: portable
#include "Strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vela::Strings;
using Pieces = std::vector<std::string>;

// Replaced text is not searched again. With "aaa" and "a" to "aa" there are 3 replacements and the
// scan ends, where rescanning would go on for ever. Matches don't overlap: "aa" in "aaa" is found
// once, which leaves "ba".
TEST(StringsTest, ReplaceScansLeftToRightWithoutRescanning) {
    static const struct {
        const char* text;
        const char* from;
        const char* to;
        unsigned count;
        const char* result;
    } cases[] = {
        {"aaa", "a", "aa", 3, "aaaaaa"},
        {"aaa", "aa", "b", 1, "ba"},
        {"a.b.c", ".", "\\.", 2, "a\\.b\\.c"},
        {"*.lan", "*", ".*", 1, ".*.lan"},
        {"abc", "", "x", 0, "abc"},
        {"abc", "abcd", "x", 0, "abc"},
        {"", "a", "b", 0, ""},
        {"xyx", "x", "", 2, "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.from + " -> " + c.to);
        // A fresh copy for each case, because replace edits the string in place and returns only
        // the number of replacements.
        std::string text = c.text;
        EXPECT_EQ(Strings::replace(&text, c.from, c.to), c.count);
        EXPECT_EQ(text, c.result);
    }
    // A null pointer is accepted and counts as no replacement.
    EXPECT_EQ(Strings::replace(nullptr, "a", "b"), 0u);
}

// A delimiter at the very end closes the last piece and opens no new one: "a,b," gives 2 pieces,
// while "a,b,," gives a third, empty one. Delimiters at the start or in the middle do produce
// empty pieces.
TEST(StringsTest, SplitPieces) {
    static const struct {
        const char* text;
        const char* delimiter;
        bool keepEmpty;
        Pieces pieces;
    } cases[] = {
        {"a,b,", ",", true, {"a", "b"}},
        {",a", ",", true, {"", "a"}},
        {"a::b", "::", true, {"a", "b"}},
        {"a:b", "::", true, {"a:b"}},
        {"", ",", true, {}},
        {",", ",", true, {""}},
        {"a,,b", ",", true, {"a", "", "b"}},
        {",,.lan,", ",", true, {"", "", ".lan"}},
        {"a,b,,", ",", true, {"a", "b", ""}},
        // keepEmpty false doubles every empty piece; non-empty ones are as with true.
        {",a", ",", false, {"", "", "a"}},
        {"a,,b", ",", false, {"a", "", "", "b"}},
        {"mon,tue", ",", false, {"mon", "tue"}},
        // An empty delimiter cannot be found between characters.
        {"abc", "", true, {"abc"}},
        {"abc", "", false, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' on '" + c.delimiter +
                     "' keepEmpty=" + (c.keepEmpty ? "true" : "false"));
        EXPECT_EQ(Strings::split(c.text, c.delimiter, c.keepEmpty), c.pieces);
    }
}

// Comparison is case-sensitive, and an affix longer than the text is no match at either end.
TEST(StringsTest, PrefixAndSuffix) {
    static const struct {
        const char* text;
        const char* affix;
        // The suffix result stands before the prefix result in each row; swapping the two columns
        // would still compile.
        bool endsWith;
        bool startsWith;
    } cases[] = {
        {"media.lan", ".lan", true, false},
        {"media.lan", "media", false, true},
        {"media.lan", "", true, false},
        {"", "", true, false},
        {"lan", "a.lan", false, false},
        {"lan", "lan", true, true},
        {"", "x", false, false},
        {"LAN", "lan", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' / '" + c.affix + "'");
        EXPECT_EQ(Strings::endsWith(c.text, c.affix), c.endsWith);
        EXPECT_EQ(Strings::startsWith(c.text, c.affix), c.startsWith);
    }
}

} // namespace
