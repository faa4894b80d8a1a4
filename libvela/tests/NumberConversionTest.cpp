// ctest-labels: portable
#include "NumberConversion.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

namespace {

// No row of the signed table expects this value, so finding it in the output proves that a refused
// text wrote nothing.
constexpr long long kUntouched = -777;

// Leading blanks and a plus sign are accepted, anything after the digits is not, and both bounds
// are inclusive: with 0 to 100, "100" passes and "101" fails.
TEST(NumberConversionTest, SignedTable) {
    static const struct {
        // A std::string rather than a C string because the last row contains a NUL: its four
        // characters are 4, 2, NUL and 7, and it must be refused instead of being read as 42. The
        // literal is split there so that \0 and 7 do not merge into one octal escape.
        std::string text;
        long long min;
        long long max;
        bool ok;
        long long value;
    } cases[] = {
        {"42", 0, 100, true, 42},
        {" 42", 0, 100, true, 42},
        {"\t+42", 0, 100, true, 42},
        {"42 ", 0, 100, false, 0},
        {"101", 0, 100, false, 0},
        {"100", 0, 100, true, 100},
        {"0", 0, 100, true, 0},
        {"-1", 0, 100, false, 0},
        {"-1", -1, 100, true, -1},
        {"", LLONG_MIN, LLONG_MAX, false, 0},
        {"+", LLONG_MIN, LLONG_MAX, false, 0},
        {"-", LLONG_MIN, LLONG_MAX, false, 0},
        {" ", LLONG_MIN, LLONG_MAX, false, 0},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, false, 0},
        {"12abc", LLONG_MIN, LLONG_MAX, false, 0},
        {"0x10", LLONG_MIN, LLONG_MAX, false, 0},
        {"1e3", LLONG_MIN, LLONG_MAX, false, 0},
        {"--1", LLONG_MIN, LLONG_MAX, false, 0},
        {std::string("42\0"
                     "7",
                     4),
         LLONG_MIN, LLONG_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        long long out = kUntouched;
        EXPECT_EQ(vela::convertToSigned(c.text, &out, c.min, c.max), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : kUntouched);
        // A null output asks for the check alone; the verdict, range included, must be the same.
        EXPECT_EQ(vela::convertToSigned(c.text, nullptr, c.min, c.max), c.ok);
    }
}

// A minus sign in first place is refused whatever follows, even for "-0". The two rows with a
// blank before it differ only in their maximum: the wrapped value 18446744073709551615 is over 100
// but within ULLONG_MAX.
TEST(NumberConversionTest, UnsignedTable) {
    static const struct {
        std::string text;
        unsigned long long min;
        unsigned long long max;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"42", 0, 100, true, 42},
        {"-1", 0, ULLONG_MAX, false, 0},
        {"-0", 0, ULLONG_MAX, false, 0},
        {"18446744073709551615", 0, ULLONG_MAX, true, ULLONG_MAX},
        {"18446744073709551616", 0, ULLONG_MAX, false, 0},
        // Only a leading "-" is caught; after a blank it wraps like strtoull.
        {" -1", 0, 100, false, 0},
        {" -1", 0, ULLONG_MAX, true, ULLONG_MAX},
        {"+7", 0, 100, true, 7},
        {"7 ", 0, 100, false, 0},
        {"", 0, ULLONG_MAX, false, 0},
        {"+", 0, ULLONG_MAX, false, 0},
        {"5", 6, 10, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        // Like kUntouched, a value that no accepted row yields.
        unsigned long long out = 12345;
        EXPECT_EQ(vela::convertToUnsigned(c.text, &out, c.min, c.max), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 12345u);
    }
}

// errno is set once and not reset between the calls, so each check also relies on the calls before
// it having left EAGAIN in place.
TEST(NumberConversionTest, ErrnoIsRestoredUnlessTheConversionSetIt) {
    errno = EAGAIN;
    EXPECT_TRUE(vela::convertToSigned("42", nullptr, 0, 100));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(vela::convertToSigned("x", nullptr, 0, 100));
    EXPECT_EQ(errno, EAGAIN);
    // "1" converts well and merely lies outside 2 to 3; such a refusal does not report ERANGE.
    EXPECT_FALSE(vela::convertToUnsigned("1", nullptr, 2, 3));
    EXPECT_EQ(errno, EAGAIN);

    // Twenty digits overflow long long itself. errno was still EAGAIN before this call, so ERANGE
    // can only come from it.
    EXPECT_FALSE(vela::convertToSigned("99999999999999999999", nullptr, LLONG_MIN, LLONG_MAX));
    EXPECT_EQ(errno, ERANGE);
}

// The limits are those of int, not of a wider type: 2147483647 passes and 2147483648 does not.
// 0x1F40 would be 8000 in hexadecimal, yet it is refused.
TEST(NumberConversionTest, ToIntegerIntIsWholeTextDecimal) {
    static const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"8000", true, 8000},     {"+8000", true, 8000},         {"-8000", true, -8000},
        {" 8000", true, 8000},    {"2147483647", true, INT_MAX}, {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0}, {"-2147483649", false, 0},     {"8000 ", false, 0},
        {"8k", false, 0},         {"0x1F40", false, 0},          {"", false, 0},
        {"-", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        int out = -5;
        EXPECT_EQ(vela::toInteger<int>(c.text, &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : -5);
    }
}

} // namespace
