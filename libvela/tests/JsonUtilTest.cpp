// ctest-labels: portable
#include "JsonUtil.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Each text goes through the string, C string and stream overloads, which must agree. The deep
// rows bound the accepted nesting: 100 arrays inside a member still parse, while 100000 give null
// even though the brackets balance.
TEST(JsonUtilTest, ParseGivesNullForAnythingButAnObject) {
    static const struct {
        // A std::string with an explicit length, because two rows hold a NUL byte that a plain
        // literal would end at.
        std::string text;
        bool object;
    } cases[] = {
        {"{}", true},
        {" {\"a\": [1, {\"b\": null}]} ", true},
        {"[1,2]", false},
        {"\"text\"", false},
        {"42", false},
        {"true", false},
        {"null", false},
        {"", false},
        {"   ", false},
        {"{", false},
        {"{\"a\":", false},
        {"{\"a\":1", false},
        {"{\"a\":1,}", false},
        {"{a:1}", false},
        {"{\"a\":1} x", false},
        {"{\"a\":1}{}", false},
        {std::string("{\"a\":\0 1}", 9), false},
        {std::string("{\"a\":1}\0", 8), false},
        {std::string(100000, '['), false},
        {std::string(100000, '[') + std::string(100000, ']'), false},
        {"{\"a\":" + std::string(100000, '{'), false},
        {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
        {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
    };
    for (const auto& c : cases) {
        // Some rows run to 200000 characters, so the trace shows the first 40 and tells them apart
        // by length.
        SCOPED_TRACE("'" + c.text.substr(0, 40) + "' length " + std::to_string(c.text.size()));
        const auto parsed = vela::jsonParse(c.text);
        EXPECT_EQ(!parsed.isNull(), c.object);
        // c_str() ends at the first NUL. The 8-byte row would arrive there as {"a":1}, a good
        // object, and contradict its expected false.
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(!vela::jsonParse(c.text.c_str()).isNull(), c.object);
        }
        std::istringstream in(c.text);
        EXPECT_EQ(!vela::jsonParse(in).isNull(), c.object);
    }
}

// Integers beyond 64 bits used to wrap silently (2^64 read back as "0").
TEST(JsonUtilTest, IntegersOutsideSixtyFourBitsAreRefused) {
    // The accepted range runs from -2^63 to 2^64-1, and one step past either end is refused, also
    // inside an array. Digits in a fraction, before an exponent or within a string are not held to
    // it: 18446744073709551616e-10 becomes 1844674407.3709552. The row with an escaped quote
    // checks that the digits after it still count as string content.
    static const struct {
        const char* number;
        const char* text; ///< what jsonToMap gives, null when the parse is refused
    } cases[] = {
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", nullptr},
        {"18446744073709551617", nullptr},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", nullptr},
        {"100000000000000000000000000000", nullptr},
        {"1.8446744073709551616123456789", "1.8446744073709551"},
        {"18446744073709551616e-10", "1844674407.3709552"},
        {"[1, 18446744073709551616]", nullptr},
        {"\"18446744073709551616\"", "18446744073709551616"},
        {"\"\\\" 18446744073709551616\"", "\" 18446744073709551616"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const auto object = vela::jsonParse(std::string("{\"n\": ") + c.number + "}");
        // ASSERT ends the test on a mismatch, so a null object does not reach jsonToMap below.
        ASSERT_EQ(c.text == nullptr, object.isNull());
        if (c.text) {
            std::map<std::string, std::string> out;
            ASSERT_TRUE(vela::jsonToMap(object, &out));
            // If "n" is missing, operator[] inserts an empty string, which shows up as a mismatch.
            EXPECT_EQ(c.text, out["n"]);
        }
    }
}

TEST(JsonUtilTest, ParseOfNullCStringThrowsLogicError) {
    // The typed variable selects the const char* overload.
    const char* nothing = nullptr;
    EXPECT_THROW(vela::jsonParse(nothing), std::logic_error);
}

TEST(JsonUtilTest, ParseKeepsValues) {
    const auto object = vela::jsonParse(R"({"id": 7, "name": "x\u00e9", "list": [1, "two"], "o": {"k": false}})");
    ASSERT_FALSE(object.isNull());
    EXPECT_EQ(object->getValue<int>("id"), 7);
    EXPECT_EQ(object->getValue<std::string>("name"), "x\xc3\xa9");
    EXPECT_EQ(object->getArray("list")->size(), 2u);
    EXPECT_FALSE(object->getObject("o")->getValue<bool>("k"));
}

TEST(JsonUtilTest, ToStringWritesMembersInKeyOrder) {
    // Both levels are written out of order (b before a, d before c), so the sorted output shows
    // that nested objects are ordered too.
    const auto object = vela::jsonParse(R"({"b": 1, "a": {"d": 2, "c": [true, null]}})");
    ASSERT_FALSE(object.isNull());
    EXPECT_EQ(vela::jsonToString(object, 0), R"({"a":{"c":[true,null],"d":2},"b":1})");
    // A negative indent acts like 0 and gives the compact form.
    EXPECT_EQ(vela::jsonToString(object, -4), vela::jsonToString(object, 0));
    EXPECT_EQ(vela::jsonToString(object, 2),
              "{\n  \"a\": {\n    \"c\": [\n      true,\n      null\n    ],\n    \"d\": 2\n  },\n  \"b\": 1\n}");

    // The text reads back into the same members.
    EXPECT_EQ(vela::jsonToString(vela::jsonParse(vela::jsonToString(object, 2)), 0), vela::jsonToString(object, 0));

    // The Ptr takes ownership of the new array and deletes it with the last reference.
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    array->add(1);
    array->add(std::string("a\"b"));
    EXPECT_EQ(vela::jsonToString(array, 0), R"([1,"a\"b"])");
}

TEST(JsonUtilTest, ToStringOfNullThrows) {
    // Typed empty pointers pick the object and the array overload in turn; both throw, whereas
    // jsonToMap answers null with false.
    EXPECT_THROW(vela::jsonToString(Poco::JSON::Object::Ptr(), 0), Poco::NullPointerException);
    EXPECT_THROW(vela::jsonToString(Poco::JSON::Array::Ptr(), 0), Poco::NullPointerException);
}

TEST(JsonUtilTest, ToMapConvertsMembersToText) {
    using Map = std::map<std::string, std::string>;
    static const struct {
        const char* text;
        bool ok;
        Map map;
    } cases[] = {
        {R"({"b": 2, "a": "x", "c": true})", true, {{"a", "x"}, {"b", "2"}, {"c", "true"}}},
        {R"({"n": -3, "f": false, "s": ""})", true, {{"f", "false"}, {"n", "-3"}, {"s", ""}}},
        // Nested values come as the JSON library writes them (indented by 2).
        {R"({"o": {"y": 1, "x": "v"}, "l": [1, "a"]})",
         true,
         {{"l", "[\n  1,\n  \"a\"\n]"}, {"o", "{\n  \"x\": \"v\",\n  \"y\": 1\n}"}}},
        {R"({"s": "say \"hi\""})", true, {{"s", "say \"hi\""}}},
        {"{}", true, {}},
        // Stops at the null member; members before it (in key order) stay written.
        {R"({"c": 3, "b": null, "a": 1})", false, {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh map for each row, so the comparison below sees only what this call wrote.
        Map out;
        const auto object = vela::jsonParse(c.text);
        ASSERT_FALSE(object.isNull());
        EXPECT_EQ(vela::jsonToMap(object, &out), c.ok);
        // Checked on failure too: for c, b, a with b null, a is written, b stops the walk and c is
        // not reached.
        EXPECT_EQ(out, c.map);
    }
}

TEST(JsonUtilTest, ToMapReplacesExistingKeysAndRefusesNulls) {
    // jsonToMap merges into the map: "a" is overwritten, and "z", absent from the object,
    // survives.
    std::map<std::string, std::string> out{{"a", "old"}, {"z", "kept"}};
    EXPECT_TRUE(vela::jsonToMap(vela::jsonParse(R"({"a": 5})"), &out));
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "5"}, {"z", "kept"}}));

    // A null object or a null map gives false without throwing, and the two entries stay.
    EXPECT_FALSE(vela::jsonToMap(nullptr, &out));
    EXPECT_FALSE(vela::jsonToMap(vela::jsonParse("{}"), nullptr));
    EXPECT_EQ(out.size(), 2u);
}

} // namespace
