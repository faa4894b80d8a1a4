// ctest-labels: portable
// ctest-batch
#include "QuotedText.h"
#include "TestText.h"
#include "Utf8Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vela::test::repeated;

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

struct QuoteCase {
    const char* name;
    std::string text;
    std::string quoted;
};

void expectQuotes(const QuoteCase* begin, const QuoteCase* end) {
    for (const QuoteCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        const std::string quoted = vela::quotedText(c->text);
        EXPECT_EQ(quoted, c->quoted);
        EXPECT_TRUE(vela::isUtf8(quoted));
    }
}

// Valid UTF-8 stays; any other text is read as Windows-1252, the Latin-1 of
// older stations, so that every byte stays a letter.
TEST(QuotedTextTest, TextComesOutAsUtf8) {
    const QuoteCase cases[] = {
        {"empty", "", ""},
        {"ASCII", "http://radio.test/live.mp3?a=1&b=2", "http://radio.test/live.mp3?a=1&b=2"},
        {"UTF-8", "Caf\xC3\xA9 Cr\xC3\xA8me \xC3\x9C", "Caf\xC3\xA9 Cr\xC3\xA8me \xC3\x9C"},
        {"UTF-8 of three and four bytes, the highest code point", "\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF",
         "\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF"},
        {"Latin-1", "Caf\xE9 Cr\xE8me \xDC", "Caf\xC3\xA9 Cr\xC3\xA8me \xC3\x9C"},
        {"Latin-1 at both ends", "\xFFx\xC0", "\xC3\xBFx\xC3\x80"},
        {"Windows-1252 quotes, dash and euro",
         "\x93Hi\x94 \x96 \x80"
         "5",
         "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 \xE2\x82\xAC"
         "5"},
        {"one invalid byte in UTF-8 text", "Caf\xC3\xA9 \xE9t\xE9", "Caf\xC3\x83\xC2\xA9 \xC3\xA9t\xC3\xA9"},
        {"sequence cut at the end", "abc\xC3", "abc\xC3\x83"},
        {"lead byte before a letter", "a\xC3(z", "a\xC3\x83(z"},
        {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"overlong of three bytes", "\xE0\x80\xAF", "\xC3\xA0\xE2\x82\xAC\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"past U+10FFFF, its 0x90 a C1 control", "\xF4\x90\x80\x80", "\xC3\xB4\\x90\xE2\x82\xAC\xE2\x82\xAC"},
    };
    expectQuotes(std::begin(cases), std::end(cases));
}

// A quoted value adds no line of its own, and its escapes read one way.
TEST(QuotedTextTest, ControlCharactersAreEscaped) {
    const QuoteCase cases[] = {
        {"CR LF and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"a forged log line", "x\n2026/01/01 (F) [api]  y", "x\\n2026/01/01 (F) [api]  y"},
        {"backslash", "C:\\x41", "C:\\\\x41"},
        {"NUL, ESC and DEL", std::string("a\0b\x1B[2J\x7F", 8), "a\\x00b\\x1b[2J\\x7f"},
        {"C1 control in UTF-8", "a\xC2\x85z \xC2\x9F \xC2\xA0", "a\\x85z \\x9f \xC2\xA0"},
        {"byte unassigned in Windows-1252 is its C1 control", "a\x81z", "a\\x81z"},
        {"Latin-1 with a newline", "\xE9\n", "\xC3\xA9\\n"},
    };
    expectQuotes(std::begin(cases), std::end(cases));
}

// The cut counts the bytes received and never splits a character.
TEST(QuotedTextTest, LongValuesAreCutAt2KiBWithTheirLength) {
    const std::string a2046(2046, 'a');
    const std::string a2047(2047, 'a');
    const std::string e = "\xC3\xA9";        // two bytes
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    const QuoteCase cases[] = {
        {"exactly the limit", std::string(2048, 'a'), std::string(2048, 'a')},
        {"one byte over", std::string(2049, 'a'), std::string(2048, 'a') + kEllipsis + "(2049 bytes)"},
        {"one MiB", std::string(1048576, 'u'), std::string(2048, 'u') + kEllipsis + "(1048576 bytes)"},
        {"a character across the limit", a2047 + e + "zz", a2047 + kEllipsis + "(2051 bytes)"},
        {"a character ending at the limit", a2046 + e + "zz", a2046 + e + kEllipsis + "(2050 bytes)"},
        {"a three-byte character across the limit", a2046 + euro + "z", a2046 + kEllipsis + "(2050 bytes)"},
        {"a four-byte character across the limit", a2046 + "\xF0\x9F\x8E\xB5", a2046 + kEllipsis + "(2050 bytes)"},
        {"Latin-1 at the limit stays whole", a2047 + "\xE9", a2047 + "\xC3\xA9"},
        {"Latin-1 past the limit", a2047 + "\xE9\xE9", a2047 + "\xC3\xA9" + kEllipsis + "(2049 bytes)"},
        {"4 KiB of Latin-1", std::string(4096, '\xE9'),
         [] {
             std::string quoted;
             for (int i = 0; i < 2048; ++i) {
                 quoted += "\xC3\xA9";
             }
             return quoted + "\xE2\x80\xA6(4096 bytes)";
         }()},
        {"escapes do not count", std::string(2048, '\n') + "z",
         [] {
             std::string quoted;
             for (int i = 0; i < 2048; ++i) {
                 quoted += "\\n";
             }
             return quoted + "\xE2\x80\xA6(2049 bytes)";
         }()},
        {"a C1 control across the limit", a2047 + "\xC2\x85", a2047 + kEllipsis + "(2049 bytes)"},
    };
    expectQuotes(std::begin(cases), std::end(cases));
}

// The log is world-readable: a URL's or an object's password never reaches
// it, nor half of one at the cut.
TEST(QuotedTextTest, PasswordsAreMaskedBeforeTheCut) {
    const std::string a2040(2040, 'a');
    const QuoteCase cases[] = {
        {"a stream URL", "http://user:s3cret@radio.example/live.mp3", "http://user:********@radio.example/live.mp3"},
        {"a JSON member", R"({"username":"u","password":"s3cret"})", R"({"username":"u","password":"********"})"},
        {"no password", "http://radio.example/live.mp3", "http://radio.example/live.mp3"},
        {"across the limit", a2040 + "ftp://u:longpassword@h/x", a2040 + "ftp://u:" + kEllipsis + "(2064 bytes)"},
    };
    expectQuotes(std::begin(cases), std::end(cases));
}

// A peer may send megabytes of what a masking search stops at most often:
// its quote costs what is kept, and a password running past the part that is
// read is masked to the end of what is shown.
TEST(QuotedTextTest, LongTextsFromPeersAreQuotedFromTheirHead) {
    const std::string a2000(2000, 'a');
    const std::string marks = repeated("://a", 524288);
    const std::string escapedMarks = repeated(":\\/\\/a", 349525);
    const std::string e = "\xC3\xA9";
    const auto length = [](const std::string& text) {
        return kEllipsis + "(" + std::to_string(text.size()) + " bytes)";
    };
    const std::string urlPastTheHead = a2000 + "ftp://u:p@" + std::string(10000, 'x') + "@h/" + marks;
    const std::string memberPastTheHead = a2000 + R"({"password":")" + std::string(10000, 'p') + "\"}" + marks;
    const std::string escapedUrlPastTheHead = a2000 + R"("https:\/\/u:)" + std::string(10000, 'p') + "@h\\/\"" + marks;
    const std::string utf8 = "a" + repeated(e, 600000) + escapedMarks;
    const QuoteCase cases[] = {
        {"URL marks", marks, marks.substr(0, 2048) + length(marks)},
        {"escaped URL marks", escapedMarks, repeated(":\\\\/\\\\/a", 341) + ":\\\\" + length(escapedMarks)},
        {"a URL's password past the head", urlPastTheHead, a2000 + "ftp://u:********" + length(urlPastTheHead)},
        {"a member's password past the head", memberPastTheHead,
         a2000 + R"({"password":"********)" + length(memberPastTheHead)},
        {"an escaped URL's password past the head", escapedUrlPastTheHead,
         a2000 + R"("https:\\/\\/u:********)" + length(escapedUrlPastTheHead)},
        {"UTF-8 read to a character's end", utf8, "a" + repeated(e, 1023) + length(utf8)},
    };
    expectQuotes(std::begin(cases), std::end(cases));
}

} // namespace

// A reader that keeps only a long text's head quotes it as the whole text
// would be quoted: masked before the cut, whatever the cut meets.
TEST(QuotedTextTest, AKeptHeadQuotesAsTheWholeText) {
    const std::string password = "QXZVKJWQXZVK";
    const auto around = [](std::size_t offset, const std::string& before, const std::string& value,
                           const std::string& after) {
        return std::string(offset - before.size(), 'a') + before + value + after + std::string(20000, 'b');
    };
    struct Case {
        std::string name;
        std::string text;
    };
    std::vector<Case> cases = {
        {"short", "http://u:" + password + "@h/"},
        {"a character across the head's end", std::string(vela::kQuoteHeadBytes - 1, 'a') + "\xC3\xA9" + "zz"},
        {"a URL's password across the head's end", around(vela::kQuoteHeadBytes - 4, "ftp://u:", password, "@h/")},
    };
    for (std::size_t offset = 2036; offset <= 2050; ++offset) {
        cases.push_back(
            {"a URL's password at " + std::to_string(offset), around(offset, "http://user:", password, "@h/")});
        cases.push_back({"a member's password at " + std::to_string(offset),
                         around(offset, R"({"password":")", password, R"("})")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = c.text.substr(0, vela::kQuoteHeadBytes + 1);
        const std::string quoted = vela::quotedText(head, c.text.size());
        EXPECT_EQ(quoted, vela::quotedText(c.text));
        EXPECT_EQ(quoted.find_first_of(password), std::string::npos);
    }
}
