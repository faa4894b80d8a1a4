// ctest-labels: portable
#include "common/JsonLogText.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

namespace {

Poco::JSON::Object::Ptr parsed(const std::string& json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

TEST(JsonLogTextTest, AnObjectIsOneQuotedLineWithoutItsPasswords) {
    const std::string text =
        jsonLogText(parsed(R"({"url":"http://user:s3cret@host/a","lines":"one\ntwo","nested":{"n":1}})"));
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("\"nested\":{\"n\":1}"), std::string::npos) << text;
    EXPECT_EQ(jsonLogText(nullptr), "null");
}

TEST(JsonLogTextTest, AHugeObjectIsCut) {
    const std::string text = jsonLogText(parsed(R"({"big":")" + std::string(100000, 'x') + R"("})"));
    EXPECT_LT(text.size(), 3000u);
    EXPECT_NE(text.find("bytes)"), std::string::npos) << text.substr(text.size() - 40);
}

} // namespace
