// ctest-labels: portable
// ctest-batch
#include "JsonUtil.h"
#include "Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Byte strings that are not UTF-8, as a server's file names and its errors
// can hold them.
const struct {
    const char* name;
    std::string bytes;
} kInvalid[] = {
    {"Latin-1 letter", "o\xE9z.mp3"},
    {"lone continuation byte", "a\x80z"},
    {"sequence cut at the end", "abc\xC3"},
    {"lead byte before a quote", "a\xC3\"z"},
    {"lead byte before a backslash", "a\xE2\\z"},
    {"overlong slash", "\xC0\xAF"},
    {"surrogate", "\xED\xA0\x80"},
    {"past U+10FFFF", "\xF4\x90\x80\x80"},
    {"bytes never in UTF-8", "\xFE\xFF"},
    {"unassigned in Windows-1252", "\x81\x8D\x8F\x90\x9D"},
    {"one invalid byte in UTF-8 text", "Caf\xC3\xA9 \xE9t\xE9"},
};

// Serialised as the portal's messages are, every string comes back as
// utf8Text reads it, keys and nested values included, and the others stay.
TEST(Utf8JsonTextTest, EveryStringOfASerialisedObjectBecomesUtf8) {
    const std::string kept = "Caf\xC3\xA9 \xF0\x9F\x8E\xB5";
    for (const auto& c : kInvalid) {
        SCOPED_TRACE(c.name);
        Poco::JSON::Object::Ptr file = new Poco::JSON::Object;
        file->set("name", c.bytes);
        file->set(c.bytes, 1);
        Poco::JSON::Array::Ptr files = new Poco::JSON::Array;
        files->add(file);
        files->add(c.bytes);
        Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
        message->set("files", files);
        message->set("lastError", "download of '" + c.bytes + "' failed");
        message->set("title", kept);

        const std::string text = vela::utf8JsonText(vela::jsonToString(message, 0));
        ASSERT_TRUE(vela::isUtf8(text)) << text;
        const Poco::JSON::Object::Ptr read = vela::jsonParse(text);
        ASSERT_FALSE(read.isNull()) << text;
        const std::string utf8 = vela::utf8Text(c.bytes);
        EXPECT_EQ(read->getValue<std::string>("lastError"), "download of '" + utf8 + "' failed");
        EXPECT_EQ(read->getValue<std::string>("title"), kept);
        const Poco::JSON::Array::Ptr readFiles = read->getArray("files");
        EXPECT_EQ(readFiles->getObject(0)->getValue<std::string>("name"), utf8);
        EXPECT_EQ(readFiles->getObject(0)->getValue<int>(utf8), 1);
        EXPECT_EQ(readFiles->getElement<std::string>(1), utf8);
    }
}

// Each string is read on its own, wherever its quotes are escaped; text that
// no serialiser wrote still comes out as UTF-8.
TEST(Utf8JsonTextTest, StringsAreReadOneByOne) {
    const struct {
        const char* name;
        std::string json;
        std::string expected;
    } cases[] = {
        {"valid text unchanged", "{\"a\":\"\\\"x\\\\\",\"b\":\"Caf\xC3\xA9\"}",
         "{\"a\":\"\\\"x\\\\\",\"b\":\"Caf\xC3\xA9\"}"},
        {"a Latin-1 string beside a UTF-8 one", "{\"a\":\"\xE9\",\"b\":\"\xC3\xA9\"}",
         "{\"a\":\"\xC3\xA9\",\"b\":\"\xC3\xA9\"}"},
        {"escaped quote and backslash inside the Latin-1 string",
         "{\"a\":\"\\\"\xC3\xA9\\\" \\\\\xE9\",\"b\":\"\xC3\xA9\"}",
         "{\"a\":\"\\\"\xC3\x83\xC2\xA9\\\" \\\\\xC3\xA9\",\"b\":\"\xC3\xA9\"}"},
        {"invalid bytes between strings", "{\"a\":\xE9,\"b\":\"\xC3\xA9\"}", "{\"a\":\xC3\xA9,\"b\":\"\xC3\xA9\"}"},
        {"unterminated string", "{\"a\":\"\xE9", "{\"a\":\"\xC3\xA9"},
        {"backslash at the end", "{\"a\":\"\xE9\\", "{\"a\":\"\xC3\xA9\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vela::utf8JsonText(c.json), c.expected);
    }
}

} // namespace
