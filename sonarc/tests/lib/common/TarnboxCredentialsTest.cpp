// ctest-labels: threads
// ctest-timeout: 300
// A tarnbox instance logs in with its "username" and "password" exactly as
// the portal gave them, also after a reload: pyftpdlib notes each login as it
// arrived, the routes peer each Authorization header.
#include "common/Tarnbox.h"

#include "Exception.h"
#include "FtpServer.h"
#include "PeerServers.h"
#include "TestDirectory.h"

#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using vela::test::readTextFile;
using vela::test::writeTextFile;

namespace {

using Logins = std::vector<std::pair<std::string, std::string>>;

// One login to send and to expect back byte for byte; `what` only labels the trace of a failure.
struct Login {
    const char* what;
    std::string user;
    std::string password;
};

// Texts that a URL's user information does not carry as they are.
const Login kLogins[] = {
    {"percent-encoded text", "us%65r", "pa%41ss"},
    {"a lone percent sign", "user", "100%"},
    {"colons in the password", "user", ":pa:ss"},
    {"at signs", "user@example.org", "p@ss@"},
    {"UTF-8", "j\xc3\xbcrgen", "p\xc3\xa4sswort\xe2\x82\xac"},
    {"an empty password", "user", ""},
};

// Builds the object member by member instead of parsing JSON text, so control characters and a NUL
// byte reach the manager unescaped and unaltered. The login goes into its own members and never
// into the URL. Id and version are fixed, so a manager can take this object as new only once.
Poco::JSON::Object::Ptr instance(const std::string& url, const std::string& user, const std::string& password) {
    Poco::JSON::Object::Ptr parameters = new Poco::JSON::Object;
    parameters->set("url", url);
    parameters->set("refreshInterval", 1);
    parameters->set("username", user);
    parameters->set("password", password);
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("id", "t1");
    object->set("version", 1);
    object->set("parameters", parameters);
    return object;
}

/// The logins in the Authorization headers the routes peer of `dir` got.
Logins basicLogins(const vela::test::TestDirectory& dir) {
    Logins logins;
    // The leading line break ties the match to the start of a header line, so the same words
    // inside another header's value are not taken.
    const std::string field = "\r\nAuthorization: Basic ";
    for (const std::string& head : vela::test::routesRawRequests(dir)) {
        const std::size_t at = head.find(field);
        // A request without the header adds nothing to the result; if no request carries a login,
        // the caller's check for an empty list reports it.
        if (at == std::string::npos) {
            continue;
        }
        const std::size_t start = at + field.size();
        std::istringstream encoded(head.substr(start, head.find('\r', start) - start));
        Poco::Base64Decoder decoder(encoded);
        const std::string pair((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
        // The first colon separates the two parts: "user::pa:ss" gives the user "user" and the
        // password ":pa:ss". Without a colon the whole text is the user and the password is empty.
        const std::size_t colon = pair.find(':');
        logins.emplace_back(pair.substr(0, colon), colon == std::string::npos ? "" : pair.substr(colon + 1));
    }
    return logins;
}

// The tree under www is what the FTP test serves: a playlist and the one file it names. The HTTP
// test answers the same paths from its own routes, so both can share mirrorTwice and its check for
// "alpha".
class TarnboxCredentialsTest : public ::testing::Test {
protected:
    TarnboxCredentialsTest() {
        peer.makeDirectory("www/box");
        writeTextFile(peer.file("www/box/list.m3u"), "a.mp3\n");
        writeTextFile(peer.file("www/box/a.mp3"), "alpha");
    }

    /// Sets the instance on a fresh device, mirrors it, then mirrors it
    /// again with a manager that loaded it from tarnbox.json: each pass must
    /// bring the login that `received` reports as given.
    static void mirrorTwice(const std::string& url, const Login& login, const std::function<Logins()>& received) {
        // A fresh device for each call keeps one login's stored instance and mirrored files out of
        // the next.
        vela::test::TestDirectory device;
        const std::string conf = device.makeDirectory("conf");
        auto tarnbox = std::make_unique<Tarnbox>(conf, device.path() + "/tarnbox", nullptr);
        // Stays false when setInstance throws; the failure is recorded by then and there is no
        // instance left to mirror.
        bool set = false;
        EXPECT_NO_THROW(set = tarnbox->setInstance(instance(url, login.user, login.password)));
        if (!set) {
            return;
        }
        tarnbox->process();
        EXPECT_EQ(readTextFile(device.file("tarnbox/t1/a.mp3")), "alpha");
        Poco::JSON::Object::Ptr config;
        // A failed ASSERT leaves only this helper, so the calling loop still goes on to its next
        // login.
        ASSERT_EQ(tarnbox->getInstance("t1", &config, nullptr), vela::ReturnCode::OK);
        EXPECT_EQ(config->getObject("parameters")->optValue<std::string>("username", ""), login.user);
        EXPECT_EQ(config->getObject("parameters")->optValue<std::string>("password", ""), login.password);
        const Logins once = received();
        ASSERT_FALSE(once.empty());
        for (const auto& each : once) {
            EXPECT_EQ(each, std::make_pair(login.user, login.password));
        }

        // The first manager ends before the second starts, so the second knows the login only from
        // the stored file.
        tarnbox.reset();
        // With the mirrored file gone, finding "alpha" again proves a new transfer and not a
        // leftover.
        fs::remove(device.file("tarnbox/t1/a.mp3"));
        Tarnbox reloaded(conf, device.path() + "/tarnbox", nullptr);
        reloaded.process();
        EXPECT_EQ(readTextFile(device.file("tarnbox/t1/a.mp3")), "alpha") << "after the reload";
        const Logins twice = received();
        // received() still includes the logins of the first pass, so only a larger count shows
        // that the reloaded manager logged in again.
        EXPECT_GT(twice.size(), once.size());
        for (const auto& each : twice) {
            EXPECT_EQ(each, std::make_pair(login.user, login.password)) << "after the reload";
        }
    }

    vela::test::TestDirectory peer;
};

TEST_F(TarnboxCredentialsTest, FtpReceivesTheLoginAsGiven) {
    std::vector<Login> logins(std::begin(kLogins), std::end(kLogins));
    // Only FTP can carry this one, since it sends user and password in separate commands. It is
    // kept out of kLogins because the manager refuses it for HTTP.
    logins.push_back({"a colon in the user name", "us:er", "pw"});
    for (const Login& login : logins) {
        SCOPED_TRACE(login.what);
        // A new log folder for each login, because mirrorTwice compares all logins reported and
        // one from the previous round would fail it.
        vela::test::TestDirectory logDir;
        const auto server = sonarc::test::startFtpServer(logDir.path(), peer.file("www"), login.user, login.password);
        mirrorTwice("ftp://127.0.0.1:" + std::to_string(server->port()) + "/box/list.m3u", login,
                    [&] { return sonarc::test::ftpLogins(logDir.path()); });
    }
}

TEST_F(TarnboxCredentialsTest, HttpReceivesTheLoginAsGiven) {
    vela::test::TestDirectory routes;
    const auto server = vela::test::startRoutesServer(routes);
    for (const Login& login : kLogins) {
        SCOPED_TRACE(login.what);
        Poco::JSON::Object::Ptr box = new Poco::JSON::Object;
        for (const auto& [path, body] :
             {std::make_pair("/box/list.m3u", "a.mp3\n"), std::make_pair("/box/a.mp3", "alpha")}) {
            Poco::JSON::Object::Ptr route = new Poco::JSON::Object;
            route->set("body", body);
            // Both routes ask for the login, so the playlist and the media file are each fetched
            // with it.
            route->set("auth", login.user + ":" + login.password);
            box->set(path, route);
        }
        // stringify does the JSON escaping that the bodies and logins need.
        std::ostringstream text;
        box->stringify(text);
        writeTextFile(routes.file("routes.json"), text.str());
        // The server keeps running for all logins, so the log is emptied before each; requests of
        // an earlier login would otherwise be compared with this one.
        writeTextFile(routes.file("requests.log"), "");
        mirrorTwice("http://127.0.0.1:" + std::to_string(server->port()) + "/box/list.m3u", login,
                    [&] { return basicLogins(routes); });
    }
}

// A login that cannot reach the server as given is refused before anything is
// stored or sent: a control character would end an FTP command, and basic
// authorization splits at the user name's first ':'.
TEST_F(TarnboxCredentialsTest, ALoginThatCannotBeSentAsGivenIsRefused) {
    const struct {
        const char* url;
        std::string user;
        // A std::string because one case holds a NUL byte: it is built with the length 3, as a
        // plain literal would end at the NUL and leave just "p".
        std::string password;
        const char* error;
    } cases[] = {
        {"http://127.0.0.1:9/l.m3u", "us:er", "pw", "colon in username not allowed for http"},
        {"https://127.0.0.1:9/l.m3u", "us:er", "pw", "colon in username not allowed for http"},
        {"ftp://127.0.0.1:9/l.m3u", "user\r\nDELE a.mp3", "pw", "control character in username"},
        {"ftp://127.0.0.1:9/l.m3u", "user", "pw\r\nDELE a.mp3", "control character in password"},
        {"ftp://127.0.0.1:9/l.m3u", "user", std::string("p\0w", 3), "control character in password"},
        {"http://127.0.0.1:9/l.m3u", "user", "p\tw", "control character in password"},
    };
    vela::test::TestDirectory device;
    const std::string conf = device.makeDirectory("conf");
    // One manager serves all cases, so the checks after each case also cover whatever an earlier
    // refusal might have left.
    Tarnbox tarnbox(conf, device.path() + "/tarnbox", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.error);
        const Poco::JSON::Object::Ptr object = instance(c.url, c.user, c.password);
        // Both setters are wrapped alike so that the failover instance has to meet the same rules
        // with the same messages.
        for (const auto& set : std::initializer_list<std::function<bool()>>{
                 [&] { return tarnbox.setInstance(object); }, [&] { return tarnbox.setFailoverInstance(object); }}) {
            try {
                set();
                // Reached only if the setter returned. An exception of another type is not caught
                // here and fails the test as well.
                ADD_FAILURE() << "accepted";
            } catch (const vela::InvalidArgumentsException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
        EXPECT_TRUE(tarnbox.getInstanceList().empty());
        EXPECT_FALSE(fs::exists(conf + "/tarnbox.json"));
        EXPECT_FALSE(fs::exists(conf + "/tarnbox_failover.json"));
        EXPECT_FALSE(fs::exists(device.path() + "/tarnbox/t1"));
    }
}

} // namespace
