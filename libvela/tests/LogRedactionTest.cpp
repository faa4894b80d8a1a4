// ctest-labels: portable
// ctest-batch
#include "LogRedaction.h"
#include "TestText.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using vela::test::repeated;

namespace {

TEST(LogRedactionTest, PasswordsGiveWayAndTheRestStays) {
    const struct {
        const char* name;
        std::string text;
        std::string logged;
    } cases[] = {
        {"nothing to hide", "downloaded 'a.mp3' from HTTP 'h' on path /box/",
         "downloaded 'a.mp3' from HTTP 'h' on path /box/"},
        {"empty", "", ""},
        {"compact member", R"({"username":"u","password":"s3cret","refreshInterval":1})",
         R"({"username":"u","password":"********","refreshInterval":1})"},
        {"indented member", "{\n    \"password\" : \"s3cret\",\n    \"url\" : \"http://h/l\"\n}",
         "{\n    \"password\" : \"********\",\n    \"url\" : \"http://h/l\"\n}"},
        {"escapes in the value", R"({"password":"a\"b\\","x":1})", R"({"password":"********","x":1})"},
        {"a number", R"({"password": 1234, "x": 1})", R"({"password": ********, "x": 1})"},
        {"last member", R"({"password":9})", R"({"password":********})"},
        {"name in another case or with a prefix", R"({"Password":"a","proxyPASSWORD":"b"})",
         R"({"Password":"********","proxyPASSWORD":"********"})"},
        {"empty value stays empty", R"({"password":""})", R"({"password":""})"},
        {"the word as a value", R"({"note":"password","password":"p"})",
         R"({"note":"password","password":"********"})"},
        {"a longer name is another member", R"({"passwordHint":"hint"})", R"({"passwordHint":"hint"})"},
        {"a JSON text inside a JSON string", R"({"message":"was {\"password\" : \"s\\\"3\"} end"})",
         R"({"message":"was {\"password\" : \"********\"} end"})"},
        {"URL", "Using url: http://user:s3cret@host:8080/box/list.m3u",
         "Using url: http://user:********@host:8080/box/list.m3u"},
        {"URL without a path", "url='ftp://user:s3cret@host'", "url='ftp://user:********@host'"},
        {"URL with escaped slashes", R"({"url":"https:\/\/user:s3cret@host\/l.m3u"})",
         R"({"url":"https:\/\/user:********@host\/l.m3u"})"},
        {"URL in compact JSON, no path", R"({"url":"http://u:pw@h","x":"y@z"})",
         R"({"url":"http://u:********@h","x":"y@z"})"},
        {"blank in the password", "url http://u:p w@h/l", "url http://u:********@h/l"},
        {"colon and at sign in the password", "ftp://user:p:a@ss@host/x", "ftp://user:********@host/x"},
        {"user name alone", "http://user@host/x", "http://user@host/x"},
        {"port, no user information", "http://host:8080/x?a=b@c", "http://host:8080/x?a=b@c"},
        {"IPv6 host", "http://[::1]:80/x", "http://[::1]:80/x"},
        {"two URLs", "from http://a:1@h1/ to http://b:2@h2/", "from http://a:********@h1/ to http://b:********@h2/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vela::redactPasswords(c.text), c.logged);
    }
}

// An instance object as the JSON library writes it, with a password that
// holds the signs a JSON string escapes: nothing of it remains.
TEST(LogRedactionTest, AnObjectAsTheJsonLibraryWritesItKeepsNoPassword) {
    const std::string password = "Zq\"7\\/x y@:\t\xc3\xa4";
    Poco::JSON::Object::Ptr parameters = new Poco::JSON::Object;
    // What a URL can hold: a '/' or a blank would end its user information.
    parameters->set("url", "http://user:Zq\"7@x\xc3\xa4@h/l.m3u");
    parameters->set("username", "user");
    parameters->set("password", password);
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("id", "t1");
    object->set("parameters", parameters);
    for (const unsigned indent : {0u, 4u}) {
        SCOPED_TRACE(indent);
        std::ostringstream text;
        object->stringify(text, indent);
        const std::string logged = vela::redactPasswords(text.str());
        EXPECT_EQ(logged.find("Zq"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("\xc3\xa4"), std::string::npos) << logged;
        EXPECT_NE(logged.find("\"user\""), std::string::npos) << logged;
        EXPECT_NE(logged.find("\"t1\""), std::string::npos) << logged;
        // Still JSON, with the masks where the passwords were.
        const auto parsed = Poco::JSON::Parser().parse(logged).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(parsed->getObject("parameters")->getValue<std::string>("password"), "********");
    }
}

// A peer's text of megabytes, made of what the masking stops at most often,
// is masked in one pass, wherever its marks and passwords are.
TEST(LogRedactionTest, LongTextsFromPeersAreMaskedWhole) {
    const struct {
        const char* name;
        std::string text;
        std::string logged;
    } cases[] = {
        {"URL marks", repeated("://a", 524288), repeated("://a", 524288)},
        {"escaped URL marks", repeated(":\\/\\/a", 349525), repeated(":\\/\\/a", 349525)},
        {"an escaped URL, then marks", R"("https:\/\/u:pw@h\/")" + repeated("://a", 524288),
         R"("https:\/\/u:********@h\/")" + repeated("://a", 524288)},
        {"URLs with passwords", repeated("http://u:pw@h/ ", 100000), repeated("http://u:********@h/ ", 100000)},
        {"a password at the end", repeated("://a", 524288) + " ftp://u:pw@h",
         repeated("://a", 524288) + " ftp://u:********@h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vela::redactPasswords(c.text), c.logged);
    }
}

} // namespace
