// ctest-labels: threads
// ctest-timeout: 300
// The tarnbox manager on a scratch folder, mirroring from nginx.
#include "common/Tarnbox.h"

#include "common/MediaDownloader.h"
#include "timings/Timings.h"

#include "Eventually.h"
#include "Exception.h"
#include "FtpServer.h"
#include "LogCapture.h"
#include "M3uPlaylistParser.h"
#include "Playlist.h"
#include "PeerServers.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vela::test::readTextFile;
using vela::test::writeTextFile;

namespace {

// Throws when the text is not JSON or its top level is not an object, so callers pass only object
// texts.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The web server is started once for the whole suite, while the configuration and the mirror
// folder are new for each test. Stored instances therefore never carry over, but files a test adds
// under www stay for the tests after it.
class TarnboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Server;
        server->dir.makeDirectory("www/box");
        writeTextFile(server->dir.file("www/box/list.m3u"), "a.mp3\nb.mp3\n");
        writeTextFile(server->dir.file("www/box/a.mp3"), "alpha");
        writeTextFile(server->dir.file("www/box/b.mp3"), "bravo!");
        // The certificates come before nginx because startNginx takes them as an argument.
        server->certs = std::make_unique<vela::test::TestCertificates>(server->dir.path());
        server->nginx = vela::test::startNginx(server->dir, *server->certs, "");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override { conf = scratch.makeDirectory("conf"); }

    // Each call gives a new manager on the same two folders, so a second call within a test acts
    // like a restart and sees only what was stored.
    std::unique_ptr<Tarnbox> makeTarnbox() const {
        return std::make_unique<Tarnbox>(conf, scratch.path() + "/tarnbox", nullptr);
    }
    // `extra` is put in as raw JSON behind the last member, so it has to bring its own leading
    // comma.
    static std::string instance(const std::string& id, int version, const std::string& extra = "") {
        return "{\"id\": \"" + id + "\", \"version\": " + std::to_string(version) +
               ", \"parameters\": {\"url\": \"http://127.0.0.1:" + std::to_string(server->nginx->port(0)) +
               "/box/list.m3u\", \"refreshInterval\": 1" + extra + "}}";
    }
    std::string folder(const std::string& id) const { return scratch.path() + "/tarnbox/" + id; }

    // Members are destroyed in reverse order: the nginx process goes first, then the certificates,
    // and last the directory they were set up in.
    struct Server {
        vela::test::TestDirectory dir;
        std::unique_ptr<vela::test::TestCertificates> certs;
        std::unique_ptr<vela::test::PeerProcess> nginx;
    };
    static Server* server;
    vela::test::TestDirectory scratch;
    std::string conf;
};

TarnboxTest::Server* TarnboxTest::server = nullptr;

TEST_F(TarnboxTest, MirrorsAnInstanceAndReportsItsStatus) {
    auto tarnbox = makeTarnbox();
    EXPECT_TRUE(tarnbox->setInstance(parse(instance("t1", 1, ", \"username\": \"u\", \"password\": \"p\""))));
    // The same id and version again count as no change and return false, even though this object
    // lacks the login. The password read below shows that the first object is the one kept.
    EXPECT_FALSE(tarnbox->setInstance(parse(instance("t1", 1))));
    tarnbox->process();
    EXPECT_EQ(readTextFile(folder("t1") + "/a.mp3"), "alpha");
    EXPECT_EQ(readTextFile(folder("t1") + "/b.mp3"), "bravo!");
    Poco::JSON::Object::Ptr config;
    Poco::JSON::Object::Ptr status;
    ASSERT_EQ(tarnbox->getInstance("t1", &config, &status), vela::ReturnCode::OK);
    EXPECT_EQ(config->getObject("parameters")->getValue<std::string>("password"), "p");
    EXPECT_EQ(status->getValue<std::string>("lastError"), "");
    // The refresh interval is in minutes, so an interval of 1 puts the next check 60 seconds after
    // the last.
    EXPECT_EQ(status->getValue<Poco::Int64>("nextCheck") - status->getValue<Poco::Int64>("lastCheck"), 60);
    EXPECT_EQ(status->getArray("files")->size(), 2u);
    // "alpha" has 5 bytes and "bravo!" 6, which makes 11. The stored playlist is in the same
    // folder but counts neither here nor among the two files.
    EXPECT_EQ(status->getValue<Poco::UInt64>("totalSize"), 11u);
    // Despite its name the method returns the path of the playlist inside the folder.
    EXPECT_EQ(tarnbox->getInstanceDir("t1"), folder("t1") + "/__playlist.m3u");
    // Stored: a second manager loads it.
    EXPECT_EQ(makeTarnbox()->getInstanceList().size(), 1u);
}

TEST_F(TarnboxTest, AnInvalidObjectChangesNothing) {
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setInstance(parse(instance("t1", 1))));
    tarnbox->process();
    // Kept as text so that the loop can show that a refused object leaves the stored file the same
    // byte for byte.
    const std::string stored = readTextFile(conf + "/tarnbox.json");
    // The entries cover ids that are unfit as folder names, missing members, schemes other than
    // http and ftp, a login inside the URL, and values of the wrong type or range. 2147483648 is
    // one more than a 32-bit int holds. Where an entry has the id t1 and a valid version, that
    // version is 2, so the stored version 1 cannot be why it is turned down.
    const std::string bad[] = {
        "null",
        R"({"id": "t 1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "t/1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "..", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": "x", "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": -1, "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": 2})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "ftps://h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "file:///etc/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://u:p@h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://[x/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 0}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": -1}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": "x"}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 2147483648}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": "0"}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": "1.5"}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": [1]}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": null}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": 5, "refreshInterval": 1}})",
        R"({"id": {"a": 1}, "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1, "username": {}}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1, "shuffle": {}}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1, "shuffle": [true]}})",
        R"({"id": "t1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1, "shuffle": null}})",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        // "null" stands for a null pointer. Parsing that text would throw in the test itself,
        // before the setter is reached.
        const Poco::JSON::Object::Ptr object = text == "null" ? nullptr : parse(text);
        EXPECT_ANY_THROW(tarnbox->setInstance(object));
        EXPECT_ANY_THROW(tarnbox->setFailoverInstance(object));
        EXPECT_EQ(readTextFile(conf + "/tarnbox.json"), stored);
        EXPECT_FALSE(fs::exists(conf + "/tarnbox_failover.json"));
        EXPECT_EQ(tarnbox->getInstanceDir("t1"), folder("t1") + "/__playlist.m3u");
    }
    // The instance still works after all the refusals, not just its stored text.
    tarnbox->process();
    EXPECT_EQ(readTextFile(folder("t1") + "/a.mp3"), "alpha");
}

// Members are read with the JSON library's conversions, from the portal and
// from a file an earlier version stored, for an instance and for the failover
// instance; a boolean only from its unmistakable forms. A stored instance
// that is refused is not loaded.
TEST_F(TarnboxTest, MembersConvertFromOtherJsonTypes) {
    // NO also stands for a missing shuffle member, as in the first case; REFUSED means that the
    // whole instance is turned down, not just this member.
    enum Shuffle { NO, YES, REFUSED };
    const struct {
        const char* members;
        int refreshInterval;
        Shuffle shuffle;
    } cases[] = {
        {R"("refreshInterval": "60")", 60, NO},
        {R"("refreshInterval": 60.0, "shuffle": "true")", 60, YES},
        {R"("refreshInterval": "5", "shuffle": "false")", 5, NO},
        {R"("refreshInterval": 2, "shuffle": "TRUE")", 2, YES},
        {R"("refreshInterval": 2, "shuffle": "False")", 2, NO},
        {R"("refreshInterval": 2, "shuffle": "1")", 2, YES},
        {R"("refreshInterval": 2, "shuffle": "0")", 2, NO},
        {R"("refreshInterval": 2, "shuffle": 1)", 2, YES},
        {R"("refreshInterval": 2, "shuffle": 0)", 2, NO},
        {R"("refreshInterval": 1, "shuffle": true)", 1, YES},
        {R"("refreshInterval": 1, "shuffle": false)", 1, NO},
        {R"("refreshInterval": 1, "shuffle": "no")", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": "off")", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": "yes")", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": "")", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": " true")", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": 2)", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": -1)", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": 0.5)", 1, REFUSED},
        {R"("refreshInterval": 1, "shuffle": null)", 1, REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // The fixed members test conversions as well: a number as the id is found as "42", the
        // version "7" as the number 7, and the password 1234 as text.
        const std::string object = R"({"id": 42, "version": "7", "parameters": {"url": "http://127.0.0.1:9/l.m3u", )"
                                   R"("username": "u", "password": 1234, )" +
                                   std::string(c.members) + "}}";
        // The two loops take every case along four ways: set or loaded from a file, each as an
        // instance and as the failover instance.
        for (const bool failover : {false, true}) {
            for (const bool stored : {false, true}) {
                SCOPED_TRACE(std::string(stored ? "stored" : "set") + (failover ? " failover" : ""));
                // Without an empty folder the previous round's instance would load again, and
                // setting the same id and version would return false, or be refused where the
                // other kind already holds the id.
                fs::remove_all(conf);
                fs::create_directories(conf);
                if (stored && failover) {
                    writeTextFile(conf + "/tarnbox_failover.json", R"({"version": 1, "instance": )" + object + "}");
                } else if (stored) {
                    // The list's own version is a string here and must convert too.
                    writeTextFile(conf + "/tarnbox.json", R"({"version": "1", "instances": [)" + object + "]}");
                }
                // Has to exist before the manager, whose constructor loads the stored files and
                // logs what it refuses.
                vela::test::LogCapture log;
                auto tarnbox = makeTarnbox();
                if (!stored) {
                    // Wrapped so that one call serves both kinds and runs inside the EXPECT macros
                    // below. Each call parses the text anew, so no object is shared between
                    // managers.
                    const auto set = [&] {
                        return failover ? tarnbox->setFailoverInstance(parse(object))
                                        : tarnbox->setInstance(parse(object));
                    };
                    if (c.shuffle == REFUSED) {
                        EXPECT_THROW(set(), vela::InvalidArgumentsException);
                    } else {
                        EXPECT_TRUE(set());
                    }
                }
                Poco::JSON::Object::Ptr config;
                const vela::ReturnCode found = failover ? tarnbox->getFailoverInstance("42", &config, nullptr)
                                                        : tarnbox->getInstance("42", &config, nullptr);
                if (c.shuffle == REFUSED) {
                    EXPECT_EQ(found, vela::ReturnCode::E_NOTFOUND);
                    EXPECT_TRUE(log.contains("what='Bad cast exception'")) << log.dump();
                    // A refused set creates no file, and a refused stored file is not deleted:
                    // after either, a file is there exactly if the test wrote it.
                    EXPECT_EQ(fs::exists(conf + "/tarnbox.json"), stored && !failover);
                    EXPECT_EQ(fs::exists(conf + "/tarnbox_failover.json"), stored && failover);
                    // Nothing was found, so there is no configuration to look at.
                    continue;
                }
                ASSERT_EQ(found, vela::ReturnCode::OK);
                EXPECT_EQ(config->getValue<Poco::UInt64>("version"), 7u);
                const Poco::JSON::Object::Ptr parameters = config->getObject("parameters");
                // extract does not convert but throws on another type, so this shows that the
                // manager keeps a real int, not the text "60" it was given. The same goes for the
                // bool on the next line.
                EXPECT_EQ(parameters->get("refreshInterval").extract<int>(), c.refreshInterval);
                EXPECT_EQ(parameters->get("shuffle").extract<bool>(), c.shuffle == YES);
                EXPECT_EQ(failover ? tarnbox->isFailoverShuffle() : tarnbox->isShuffle("42"), c.shuffle == YES);
                EXPECT_EQ(parameters->getValue<std::string>("password"), "1234");
            }
        }
    }
}

// The log is readable by everyone on the device: a refused instance, set or
// stored, is logged whole but for its password, and so is a refresh.
TEST_F(TarnboxTest, NoPasswordReachesTheLog) {
    const std::string secret = "Wq8-tarnbox-Secret";
    // The address of the running server, so that the objects built on it are refused for their one
    // bad member and the accepted one at the end can be mirrored.
    const std::string url = "http://127.0.0.1:" + std::to_string(server->nginx->port(0)) + "/box/list.m3u";
    // `members` follows the fixed refreshInterval. The last refused case gives that member a
    // second time with the value 0, and is refused because the later value counts.
    const auto object = [&](const std::string& objectUrl, const std::string& members) {
        return R"({"id": "t1", "version": 2, "parameters": {"url": ")" + objectUrl + R"(", "refreshInterval": 1, )" +
               members + "}}";
    };
    const std::string login = R"("username": "user", "password": ")" + secret + "\"";
    // The password sits in the URL's user information or in its own member, so both places need
    // masking. The doubled backslashes leave JSON escapes in the text, which become a real line
    // break only when parsed.
    const std::string refused[] = {
        object("http://user:" + secret + "@127.0.0.1/l.m3u", R"("shuffle": false)"),
        object("ftp://user:" + secret + "@127.0.0.1/l.m3u", R"("shuffle": false)"),
        object(url, R"("username": "us:er", "password": ")" + secret + "\""),
        object(url, login + R"(, "shuffle": "maybe")"),
        object(url, R"("username": "user", "password": ")" + secret + R"(\u0007")"),
        object(url + "\\r\\nX: 1", login),
        object(url, login + R"(, "refreshInterval": 0)"),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        // An object can be refused when it is set or when the manager loads it, for both kinds of
        // instance; each way must mask the password.
        for (const char* how : {"set", "set failover", "stored", "stored failover"}) {
            SCOPED_TRACE(how);
            fs::remove_all(conf);
            fs::create_directories(conf);
            const std::string what = how;
            if (what == "stored") {
                writeTextFile(conf + "/tarnbox.json", R"({"version": 1, "instances": [)" + text + "]}");
            } else if (what == "stored failover") {
                writeTextFile(conf + "/tarnbox_failover.json", R"({"version": 1, "instance": )" + text + "}");
            }
            vela::test::LogCapture log;
            auto tarnbox = makeTarnbox();
            if (what == "set" || what == "set failover") {
                try {
                    static_cast<void>(what == "set" ? tarnbox->setInstance(parse(text))
                                                    : tarnbox->setFailoverInstance(parse(text)));
                    ADD_FAILURE() << "accepted";
                } catch (const std::exception& e) {
                    // The exception's text must not carry the password either, since whoever
                    // catches it may log it.
                    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
                }
            }
            // This check and the next prove that the object was logged and its password masked.
            // Without them the last check would also pass on an empty log.
            EXPECT_TRUE(log.contains("failed to load instance")) << log.dump();
            EXPECT_TRUE(log.contains("********")) << log.dump();
            EXPECT_FALSE(log.contains(secret)) << log.dump();
        }
    }
    // Now the accepted login. The folder still holds the last refused failover file, which is not
    // loaded, so its id t1 is free for this instance.
    vela::test::LogCapture log;
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setInstance(parse(object(url, login))));
    tarnbox->process();
    EXPECT_EQ(readTextFile(folder("t1") + "/a.mp3"), "alpha");
    EXPECT_FALSE(log.contains(secret)) << log.dump();
}

// A refused instance is logged indented by 4, its line breaks quoted, so
// that the object still takes one line of the log.
TEST_F(TarnboxTest, ARefusedInstanceIsLoggedIndentedOnOneLine) {
    vela::test::LogCapture log;
    auto tarnbox = makeTarnbox();
    EXPECT_ANY_THROW(tarnbox->setInstance(
        parse(R"({"id": "t 1", "version": 2, "parameters": {"url": "http://h/l", "refreshInterval": 1}})")));
    const std::vector<std::string> lines = log.texts("tarnbox");
    // rfind from position 0 tests whether the line starts with the text. The text ends in a real
    // line break, and the object follows behind it.
    const auto refused = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("failed to load instance. what='id has invalid format' object was:\n", 0) == 0;
    });
    ASSERT_NE(refused, lines.end()) << log.dump();
    // Everything behind that one real line break is the object, in which no further one may occur.
    const std::string object = refused->substr(refused->find('\n') + 1);
    EXPECT_EQ(object.find('\n'), std::string::npos) << object;
    // In these raw strings \n is a backslash and an n, the quoted form of a break. Members of the
    // object are indented by 4, and those of the nested parameters by 8.
    EXPECT_EQ(object.rfind(R"({\n    "id")", 0), 0u) << object;
    EXPECT_NE(object.find(R"(\n        "url")"), std::string::npos) << object;
}

// Both files hold the passwords in plain text: their owner's only, also
// where an earlier version left them readable by all.
TEST_F(TarnboxTest, TheStoredFilesAreTheOwnersOnly) {
    // The mask leaves only the nine permission bits, so the result compares directly with an octal
    // mode.
    const auto modeOf = [](const std::string& path) {
        return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
    };
    const std::string files[] = {conf + "/tarnbox.json", conf + "/tarnbox_failover.json"};
    {
        // The block ends this manager before the modes are changed, so the next one has to meet
        // the widened files while loading.
        auto tarnbox = makeTarnbox();
        ASSERT_TRUE(tarnbox->setInstance(parse(instance("t1", 1, ", \"username\": \"u\", \"password\": \"p\""))));
        ASSERT_TRUE(
            tarnbox->setFailoverInstance(parse(instance("f1", 1, ", \"username\": \"u\", \"password\": \"p\""))));
    }
    for (const std::string& file : files) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
        // Adds 0044, which turns 0600 into 0644.
        fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    }
    // Nothing is set on this manager, so only loading can have restored the modes checked below.
    auto tarnbox = makeTarnbox();
    // Restricting the files must not cost their contents: both instances are still loaded.
    EXPECT_EQ(tarnbox->getInstanceList().size(), 1u);
    EXPECT_EQ(tarnbox->getFailoverInstanceDir(), folder("f1") + "/__playlist.m3u");
    for (const std::string& file : files) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
}

TEST_F(TarnboxTest, AChangeThatCannotBeStoredIsNotMade) {
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setInstance(parse(instance("t1", 1))));
    tarnbox->process();
    fs::remove(conf + "/tarnbox.json");
    // A directory at the file's name makes storing fail for root as well, whom a read-only mode
    // would not stop.
    fs::create_directory(conf + "/tarnbox.json");
    // Replacing, adding, removing one and removing all each have to store first and change the
    // manager's own list only when that worked.
    EXPECT_THROW(tarnbox->setInstance(parse(instance("t1", 2))), vela::InputOutputException);
    EXPECT_THROW(tarnbox->setInstance(parse(instance("t2", 1))), vela::InputOutputException);
    EXPECT_THROW(tarnbox->removeInstance("t1"), vela::InputOutputException);
    EXPECT_THROW(tarnbox->removeAllInstances(), vela::InputOutputException);
    ASSERT_EQ(tarnbox->getInstanceList().size(), 1u);
    // Still version 1: the failed replacement did not reach memory either.
    EXPECT_EQ(tarnbox->getInstanceList()[0].version, 1u);
    // Neither purged nor replaced: the pass keeps its folder, t2 gets none.
    tarnbox->process();
    EXPECT_EQ(readTextFile(folder("t1") + "/a.mp3"), "alpha");
    EXPECT_FALSE(fs::exists(folder("t2")));
}

TEST_F(TarnboxTest, OneIdServesOneInstanceOnly) {
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setFailoverInstance(parse(instance("f1", 1))));
    EXPECT_THROW(tarnbox->setInstance(parse(instance("f1", 1))), vela::InvalidArgumentsException);
    ASSERT_TRUE(tarnbox->setInstance(parse(instance("t1", 1))));
    // The higher version does not help: an id in use by the other kind is refused, not taken as an
    // update.
    EXPECT_THROW(tarnbox->setFailoverInstance(parse(instance("t1", 2))), vela::InvalidArgumentsException);
    EXPECT_EQ(tarnbox->getFailoverInstanceDir(), folder("f1") + "/__playlist.m3u");
}

TEST_F(TarnboxTest, ReloadSkipsWhatIsBadAndLoadsTheRest) {
    const std::string good = instance("t1", 1);
    // The first case has four entries: the bad id and the second t1 are skipped, which leaves t1
    // and t2. A list with version 2 or broken JSON loads nothing at all.
    const struct {
        std::string file;
        std::size_t loaded;
    } cases[] = {
        {"{\"version\": 1, \"instances\": [" + good + ", {\"id\": \"bad id\"}, " + instance("t1", 2) + ", " +
             instance("t2", 1) + "]}",
         2},
        {"{\"version\": 2, \"instances\": [" + good + "]}", 0},
        {"not json", 0},
        {"{\"version\": 1, \"instances\": [" + instance("f1", 1) + "]}", 0},
        // Stored by an earlier version: never requested again.
        {"{\"version\": 1, \"instances\": [" + good +
             R"(, {"id": "t3", "version": 1, "parameters": {"url": "http://127.0.0.1:9/l?a=1\r\nX-Injected: t4",)"
             R"( "refreshInterval": 1}}]})",
         1},
    };
    // Stays in place for all cases. It is also why the case with f1 in the list loads nothing: the
    // failover instance already holds that id.
    writeTextFile(conf + "/tarnbox_failover.json", "{\"version\": 1, \"instance\": " + instance("f1", 1) + "}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeTextFile(conf + "/tarnbox.json", c.file);
        vela::test::LogCapture log;
        auto tarnbox = makeTarnbox();
        EXPECT_EQ(tarnbox->getInstanceList().size(), c.loaded) << log.dump();
        // Whatever is wrong with the list, the failover instance has its own file and still loads.
        EXPECT_EQ(tarnbox->getFailoverInstanceDir(), folder("f1") + "/__playlist.m3u");
    }
}

TEST_F(TarnboxTest, AFailedRefreshIsRetriedInTwoMinutes) {
    auto tarnbox = makeTarnbox();
    // The test relies on nothing listening at this port, so that the playlist request fails.
    const std::string dead = "http://127.0.0.1:" + std::to_string(vela::test::freePort()) + "/box/list.m3u";
    ASSERT_TRUE(tarnbox->setInstance(parse("{\"id\": \"t1\", \"version\": 1, \"parameters\": {\"url\": \"" + dead +
                                           "\", \"refreshInterval\": 5}}")));
    tarnbox->process();
    Poco::JSON::Object::Ptr status;
    ASSERT_EQ(tarnbox->getInstance("t1", nullptr, &status), vela::ReturnCode::OK);
    EXPECT_NE(status->getValue<std::string>("lastError"), "");
    // The interval of 5 minutes would give 300 seconds; after a failure the next check comes after
    // 120 instead.
    EXPECT_EQ(status->getValue<Poco::Int64>("nextCheck") - status->getValue<Poco::Int64>("lastCheck"), 120);
}

TEST_F(TarnboxTest, RemovedInstancesLoseTheirFolderAtTheNextPass) {
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setInstance(parse(instance("t1", 1))));
    ASSERT_TRUE(tarnbox->setFailoverInstance(parse(instance("f1", 1))));
    // A folder that belongs to no instance, which the pass has to purge while it fills the others.
    fs::create_directory(scratch.path() + "/tarnbox/unused");
    tarnbox->process();
    EXPECT_FALSE(fs::exists(scratch.path() + "/tarnbox/unused"));
    EXPECT_TRUE(fs::exists(folder("f1") + "/a.mp3"));
    // An unknown id is reported by false, not by an exception.
    EXPECT_FALSE(tarnbox->removeInstance("nope"));
    EXPECT_TRUE(tarnbox->removeInstance("t1"));
    EXPECT_TRUE(tarnbox->removeFailoverInstance());
    // The failover instance's file goes away with it at once, whereas the list's file stays and
    // ends up with an empty array, as checked last.
    EXPECT_FALSE(fs::exists(conf + "/tarnbox_failover.json"));
    EXPECT_EQ(tarnbox->getInstance("t1", nullptr, nullptr), vela::ReturnCode::E_NOTFOUND);
    EXPECT_EQ(tarnbox->getFailoverInstance("f1", nullptr, nullptr), vela::ReturnCode::E_NOTFOUND);
    // Both folders now belong to no instance, so this pass purges them as the first one did with
    // "unused".
    tarnbox->process();
    EXPECT_FALSE(fs::exists(folder("t1")));
    EXPECT_FALSE(fs::exists(folder("f1")));
    EXPECT_EQ(parse(readTextFile(conf + "/tarnbox.json"))->getArray("instances")->size(), 0u);
}

// A name that cannot become a file is recorded, and the names after it are
// still fetched, at every refresh.
TEST_F(TarnboxTest, ANameThatCannotBeAFileIsRecordedAndTheNextIsFetched) {
    // 304 characters, beyond the 255 that common file systems allow for one name.
    const std::string tooLong = std::string(300, 'n') + ".mp3";
    vela::test::TestDirectory routesDir;
    // Between the names are lines of nothing but blanks, and taken.mp3 has a leading blank. The
    // server has a body for all three names, so the failures expected below arise on the device
    // and not from a missing file.
    writeTextFile(routesDir.file("routes.json"), "{\"/list.m3u\": {\"body\": \"" + tooLong +
                                                     "\\n   \\n\\t\\r\\n taken.mp3\\ngood.mp3\\n\"}, \"/" + tooLong +
                                                     "\": {\"body\": \"long\"}, \"/taken.mp3\": {\"body\": \"taken\"}, "
                                                     "\"/good.mp3\": {\"body\": \"good\"}}");
    auto routes = vela::test::startRoutesServer(routesDir);
    // This manager lives only for this statement; the passes below know the instance from the
    // stored file.
    ASSERT_TRUE(
        makeTarnbox()->setInstance(parse("{\"id\": \"t1\", \"version\": 1, \"parameters\": {\"url\": "
                                         "\"http://127.0.0.1:" +
                                         std::to_string(routes->port()) + "/list.m3u\", \"refreshInterval\": 1}}")));
    // Each pass a new manager, whose loaded instance is due at once.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto tarnbox = makeTarnbox();
        // Where the transfer would go is a folder.
        fs::create_directories(folder("t1") + "/" + MediaDownloader::temporaryNameOf("taken.mp3") + "/x");
        vela::test::LogCapture log;
        // The folder in the way has an entry of its own, so neither unlink nor rmdir could clear
        // the path for the transfer.
        tarnbox->process();
        EXPECT_EQ(readTextFile(folder("t1") + "/good.mp3"), "good");
        EXPECT_FALSE(fs::exists(folder("t1") + "/taken.mp3"));
        Poco::JSON::Object::Ptr status;
        ASSERT_EQ(tarnbox->getInstance("t1", nullptr, &status), vela::ReturnCode::OK);
        // One text gathers the errors of the whole pass: it must name both files, each with the
        // system's reason.
        const std::string lastError = status->getValue<std::string>("lastError");
        EXPECT_NE(lastError.find(tooLong + ": "), std::string::npos) << lastError;
        EXPECT_NE(lastError.find("File name too long"), std::string::npos) << lastError;
        EXPECT_NE(lastError.find("taken.mp3: "), std::string::npos) << lastError;
        EXPECT_NE(lastError.find("Is a directory"), std::string::npos) << lastError;
        // One failed file is enough to make the refresh count as failed: 120 seconds, although the
        // interval alone would give 60.
        EXPECT_EQ(status->getValue<Poco::Int64>("nextCheck") - status->getValue<Poco::Int64>("lastCheck"), 120);
        EXPECT_TRUE(log.contains("File name too long")) << log.dump();
        // Removed so that the second pass has to fetch it again and cannot pass on the copy of the
        // first.
        fs::remove(folder("t1") + "/good.mp3");
    }
}

// The player reads the folder's playlist; each entry must name the file the
// mirror stored for its line.
TEST_F(TarnboxTest, ThePlaylistNamesEachEntryAsStored) {
    // `line` is what the server's playlist says and `stored` the file name expected from it:
    // blanks, tabs and carriage returns go at both ends, while a blank or '#' inside the name
    // stays.
    const struct {
        const char* line;
        const char* stored;
    } names[] = {
        {"  lead.mp3", "lead.mp3"},
        {"trail.mp3  ", "trail.mp3"},
        {"cr.mp3\r", "cr.mp3"},
        {"\t tab.mp3 \r", "tab.mp3"},
        {" inner blank.mp3 ", "inner blank.mp3"},
        {"hash#1.mp3", "hash#1.mp3"},
        {"plain.mp3", "plain.mp3"},
    };
    server->dir.makeDirectory("www/names");
    std::string playlist = "#EXTM3U\r\n";
    std::set<std::string> expected;
    for (const auto& name : names) {
        // Each file contains its own name, so a file stored under another entry's name would be
        // noticed.
        writeTextFile(server->dir.file(std::string("www/names/") + name.stored), name.stored);
        // The comment line ends in CR LF and the entry in LF alone, so one playlist mixes both
        // line endings; for cr.mp3 the entry ends in CR LF too.
        playlist += std::string("#EXTINF:1,") + name.stored + "\r\n" + name.line + "\n";
        expected.insert(folder("t1") + "/" + name.stored);
    }
    writeTextFile(server->dir.file("www/names/list.m3u"), playlist);
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setInstance(parse("{\"id\": \"t1\", \"version\": 1, \"parameters\": {\"url\": "
                                           "\"http://127.0.0.1:" +
                                           std::to_string(server->nginx->port(0)) +
                                           "/names/list.m3u\", \"refreshInterval\": 1}}")));
    tarnbox->process();
    Poco::JSON::Object::Ptr status;
    ASSERT_EQ(tarnbox->getInstance("t1", nullptr, &status), vela::ReturnCode::OK);
    // Empty only if every entry was fetched, so each trimmed name also made a request the server
    // could answer.
    EXPECT_EQ(status->getValue<std::string>("lastError"), "");
    for (const auto& name : names) {
        EXPECT_EQ(readTextFile(folder("t1") + "/" + name.stored), name.stored);
    }
    std::set<std::string> entries;
    vela::M3uPlaylistParser().parse(tarnbox->getInstanceDir("t1"))->forEach([&](const Poco::URI& entry) {
        // getPath gives the decoded path without a fragment: if the playlist held the '#' of
        // hash#1.mp3 unencoded, this entry would end at "hash" and match nothing expected.
        entries.insert(entry.getPath());
    });
    // Comparing sets finds missing and surplus entries alike; the order is not checked.
    EXPECT_EQ(entries, expected);
}

// A peer that sends a byte a second keeps every read within its time-out:
// the low-speed rule ends its download, FTP data as HTTP bodies, so that the
// pass goes on, and an instance set meanwhile is fetched at the next one.
TEST_F(TarnboxTest, TheLowSpeedRuleEndsATrickledDownloadAndThePassGoesOn) {
    // The short window keeps the test quick, and it is the "2 s" in the message expected from the
    // FTP case.
    timings::apply({{Timing::tarnboxLowSpeedWindow, "tarnbox.lowSpeedWindow", std::chrono::seconds(2)}});
    // The timings are shared by the whole process. A destructor restores them even when a failed
    // ASSERT returns early, so later tests do not run with the short window.
    struct DefaultTimings {
        ~DefaultTimings() { timings::apply(timings::defaults()); }
    } defaultTimings;
    vela::test::TestDirectory peers;
    peers.makeDirectory("root");
    writeTextFile(peers.file("root/list.m3u"), "a.mp3\n");
    const auto ftp = sonarc::test::startFaultyFtpServer(peers.path(), "trickle", "data", peers.file("root"));
    const auto http = vela::test::startFaultyHttpServer(peers, "trickle");
    const struct {
        std::string url;
        // Only a reference: the two peers are declared before the table and so outlive it.
        const vela::test::PeerProcess& peer;
        const char* trickling; // the peer's log line once it trickles
        const char* error;
    } cases[] = {
        {"ftp://127.0.0.1:" + std::to_string(ftp->port()) + "/list.m3u", *ftp, "fault trickle at data",
         "playlist: download too slow, less than 1 KiB in 2 s"},
        {"http://127.0.0.1:" + std::to_string(http->port()) + "/list.m3u", *http, "connection",
         "playlist: incomplete download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        vela::test::TestDirectory device;
        Tarnbox tarnbox(device.makeDirectory("conf"), device.path() + "/tarnbox", nullptr);
        ASSERT_TRUE(
            tarnbox.setInstance(parse("{\"id\": \"slow\", \"version\": 1, \"parameters\": {\"url\": \"" + c.url +
                                      "\", \"username\": \"u\", \"password\": \"p\", "
                                      "\"refreshInterval\": 1}}")));
        // The length of this text is where the search below starts, so lines logged before this
        // pass do not count as its trickling.
        const std::string logBefore = c.peer.log();
        // Atomic because the pass thread writes it while the test thread polls it.
        std::atomic<bool> passEnded{false};
        std::thread pass([&] {
            tarnbox.process();
            passEnded = true;
        });
        // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
        // std::thread, which ends the whole process.
        EXPECT_TRUE(vela::test::eventually(
            [&] { return c.peer.log().find(c.trickling, logBefore.size()) != std::string::npos; },
            std::chrono::seconds(10)));
        // Set while the pass is in the middle of its transfer, so setInstance must neither refuse
        // nor wait for the pass to end.
        EXPECT_TRUE(tarnbox.setInstance(parse(instance("t2", 1))));
        const bool ended = vela::test::eventually([&] { return passEnded.load(); }, std::chrono::seconds(15));
        // Should the pass still hang, stop() ends it so that join returns and the failure is
        // reported instead of the test blocking.
        if (!ended) {
            tarnbox.stop();
        }
        pass.join();
        EXPECT_TRUE(ended) << "the pass is held by the trickle";
        Poco::JSON::Object::Ptr status;
        ASSERT_EQ(tarnbox.getInstance("slow", nullptr, &status), vela::ReturnCode::OK);
        // Only a part of the text is compared. The FTP case names the speed limit, while the HTTP
        // case reports an incomplete download.
        EXPECT_NE(status->getValue<std::string>("lastError").find(c.error), std::string::npos)
            << status->getValue<std::string>("lastError");

        // The failed instance is due again only after 120 seconds, so this pass is not held up by
        // it and goes straight to t2.
        tarnbox.process();
        EXPECT_EQ(readTextFile(device.file("tarnbox/t2/a.mp3")), "alpha");
    }
}

TEST_F(TarnboxTest, StopEndsATransferInProgress) {
    vela::test::TestDirectory routesDir;
    // The playlist is answered in full and only the media file trickles, so stop() meets the pass
    // in a file's transfer.
    writeTextFile(routesDir.file("routes.json"),
                  R"({"/list.m3u": {"body": "slow.mp3\n"}, "/slow.mp3": {"trickle": true}})");
    auto routes = vela::test::startRoutesServer(routesDir);
    auto tarnbox = makeTarnbox();
    ASSERT_TRUE(tarnbox->setInstance(parse("{\"id\": \"t1\", \"version\": 1, \"parameters\": {\"url\": "
                                           "\"http://127.0.0.1:" +
                                           std::to_string(routes->port()) + "/list.m3u\", \"refreshInterval\": 1}}")));
    std::thread stopper([&] {
        // Half a second lets the pass get past the playlist and into the slow file before it is
        // stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tarnbox->stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // Runs on the test's own thread and blocks until stop() ends the transfer, so the time
    // measured around it shows how quickly that works.
    tarnbox->process();
    // Joined before the manager goes out of scope, since the thread uses it by reference.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // What had arrived of the stopped transfer must not appear under the final name.
    EXPECT_FALSE(fs::exists(folder("t1") + "/slow.mp3"));
}

} // namespace
