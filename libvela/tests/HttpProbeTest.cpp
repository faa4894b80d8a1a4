// ctest-timeout: 300
#include "MediaSourceProbe.h"

#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "ResidentMemory.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "TestPaths.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Message.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vela::test::LogCapture;
using vela::test::TestDirectory;
using vela::test::writeTextFile;
using Clock = std::chrono::steady_clock;

std::vector<std::string> entryTexts(const vela::Playlist& playlist) {
    std::vector<std::string> texts;
    playlist.forEach([&texts](const Poco::URI& uri) { texts.push_back(uri.toString()); });
    return texts;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* const kNginxTypes = "location ~ \\.m3u$ { types { } default_type audio/mpegurl; }\n"
                                "location ~ \\.m3u8$ { types { } default_type application/vnd.apple.mpegurl; }\n"
                                "location ~ \\.pls$ { types { } default_type audio/x-scpls; }\n"
                                "location ~ \\.mp3$ { types { } default_type audio/mpeg; }\n";

// nginx for files, the routes-file server for every other answer.
class HttpProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vela::initializeCoreLib(); }

    void SetUp() override {
        dir.makeDirectory("www");
        writeTextFile(dir.file("www/list.m3u"), "#EXTM3U\n#EXTINF:-1,One\nhttp://radio/1\nrel/2.mp3\n");
        writeTextFile(dir.file("www/list.m3u8"), "#EXTM3U\nhttps://radio/hls/a.aac\n");
        writeTextFile(dir.file("www/list.pls"),
                      "[playlist]\nFile3=http://radio/3\nFile1=http://radio/1\nFile2=two.mp3\n"
                      "NumberOfEntries=3\nVersion=2\n");
        writeTextFile(dir.file("www/s.mp3"), std::string(4096, '\0'));
        setRoutes("{}");
        writeTextFile(dir.file("requests.log"), "");
    }

    void startNginx() {
        certs = std::make_unique<vela::test::TestCertificates>(dir.path());
        nginx = vela::test::startNginx(dir, *certs, kNginxTypes);
    }

    void startRoutesServer() {
        const std::string script = vela::test::testSourceDir() + "/support/probe_http_server.py";
        routes = vela::test::PeerProcess::start(
            dir.file("routes-server.log"), 1, [&](const std::vector<std::uint16_t>& ports) {
                return std::vector<std::string>{"/usr/bin/python3", script, std::to_string(ports[0]),
                                                dir.file("routes.json"), dir.file("requests.log")};
            });
    }

    void setRoutes(const std::string& json) { writeTextFile(dir.file("routes.json"), json); }

    std::string nginxUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + path;
    }
    std::string routesUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(routes->port(0)) + path;
    }

    // Headers of the requests the routes server has seen, in order.
    std::vector<Poco::JSON::Object::Ptr> requests() const {
        std::vector<Poco::JSON::Object::Ptr> seen;
        std::istringstream lines(vela::test::readTextFile(dir.file("requests.log")));
        std::string line;
        while (std::getline(lines, line)) {
            seen.push_back(Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>());
        }
        return seen;
    }

    TestDirectory dir;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
    std::unique_ptr<vela::test::PeerProcess> routes;
};

TEST_F(HttpProbeTest, PlaylistsAndStreamsFromNginx) {
    startNginx();
    const std::string base = nginxUrl("/");
    const struct {
        const char* path;
        std::vector<std::string> entries;
    } cases[] = {
        {"/list.m3u", {"http://radio/1", base + "rel/2.mp3"}},
        {"/list.m3u8", {"https://radio/hls/a.aac"}},
        {"/list.pls", {"http://radio/1", base + "two.mp3", "http://radio/3"}},
        {"/s.mp3", {base + "s.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vela::MediaSourceProbe probe{Poco::URI(nginxUrl(c.path))};
        probe.refresh();
        EXPECT_TRUE(probe.isOnline());
        EXPECT_EQ(entryTexts(probe.getPlaylist()), c.entries);
    }
}

TEST_F(HttpProbeTest, PlaylistsAsOtherProgramsWriteThemNameReachableEntries) {
    startNginx();
    dir.makeDirectory("www/music");
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        writeTextFile(dir.file("www/music/") + name, std::string(4096, '\0'));
    }
    const std::string b = nginxUrl("/music/b.mp3");
    // A Windows editor's byte-order mark and CR-LF, indented directives and
    // URLs, blanks around "=", and entries relative to the server's root.
    writeTextFile(dir.file("www/saved.m3u"), "\xEF\xBB\xBF#EXTM3U\r\n\t#EXTINF:-1,A\r\n/music/a.mp3\r\n"
                                             "\t#EXTINF:-1,B\r\n  " +
                                                 b + "\r\nmusic/c.mp3\r\n");
    writeTextFile(dir.file("www/saved.pls"), "\xEF\xBB\xBF[playlist]\r\nFile1 = /music/a.mp3\r\nFile2= " + b +
                                                 "\r\nFile3\t=\tmusic/c.mp3\r\nNumberOfEntries = 3\r\nVersion = 2\r\n");
    const std::vector<std::string> expected = {nginxUrl("/music/a.mp3"), b, nginxUrl("/music/c.mp3")};
    for (const char* path : {"/saved.m3u", "/saved.pls"}) {
        SCOPED_TRACE(path);
        vela::MediaSourceProbe probe{Poco::URI(nginxUrl(path))};
        probe.refresh();
        ASSERT_TRUE(probe.isOnline());
        const auto entries = entryTexts(probe.getPlaylist());
        EXPECT_EQ(entries, expected);
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry);
            vela::MediaSourceProbe entryProbe{Poco::URI(entry)};
            entryProbe.refresh();
            EXPECT_TRUE(entryProbe.isOnline());
            EXPECT_EQ(entryTexts(entryProbe.getPlaylist()), std::vector<std::string>{entry});
        }
    }
}

TEST_F(HttpProbeTest, NotFoundAfterSuccessKeepsTheOldPlaylist) {
    startNginx();
    vela::MediaSourceProbe probe{Poco::URI(nginxUrl("/list.m3u8"))};
    probe.refresh();
    ASSERT_TRUE(probe.isOnline());
    Poco::File(dir.file("www/list.m3u8")).remove();
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"https://radio/hls/a.aac"});
}

TEST_F(HttpProbeTest, HttpsWithoutTlsInitialisationStaysOffline) {
    startNginx();
    vela::MediaSourceProbe probe{Poco::URI("https://127.0.0.1:" + std::to_string(nginx->port(1)) + "/list.m3u8")};
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    EXPECT_TRUE(probe.getPlaylist().empty());
}

TEST_F(HttpProbeTest, HttpsAfterTlsInitialisation) {
    startNginx();
    Poco::Net::initializeSSL();
    Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::AcceptCertificateHandler(false),
                                                       new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "",
                                                                              certs->caCertificate,
                                                                              Poco::Net::Context::VERIFY_RELAXED));
    vela::MediaSourceProbe probe{Poco::URI("https://127.0.0.1:" + std::to_string(nginx->port(1)) + "/list.m3u8")};
    probe.refresh();
    EXPECT_TRUE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"https://radio/hls/a.aac"});
    Poco::Net::uninitializeSSL();
}

TEST_F(HttpProbeTest, ContentTypeDecides) {
    startRoutesServer();
    setRoutes(R"({
        "/live": {"type": "audio/mpeg; charset=x", "body": "http://a/1\n"},
        "/x.m3u": {"type": "audio/mpeg; charset=x", "body": "http://a/1\n"},
        "/plain.m3u": {"type": "audio/mpeg", "body": "http://a/1\n"},
        "/moved": {"status": 302, "location": "/list", "type": "text/html"},
        "/list": {"type": "audio/x-mpegurl", "body": "http://a/2\n"}
    })");
    const struct {
        const char* path;
        std::vector<std::string> entries;
    } cases[] = {
        {"/live", {routesUrl("/live")}},
        {"/x.m3u", {"http://a/1"}},
        {"/plain.m3u", {routesUrl("/plain.m3u")}},
        {"/moved", {"http://a/2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vela::MediaSourceProbe probe{Poco::URI(routesUrl(c.path))};
        probe.refresh();
        EXPECT_TRUE(probe.isOnline());
        EXPECT_EQ(entryTexts(probe.getPlaylist()), c.entries);
    }
}

TEST_F(HttpProbeTest, AnswersChangingBetweenRefreshes) {
    startRoutesServer();
    const std::string url = routesUrl("/radio");
    vela::MediaSourceProbe probe{Poco::URI(url)};
    LogCapture capture;

    setRoutes(R"({"/radio": {"type": "audio/mpegurl", "body": "http://[::1\nhttp://a/1\n"}})");
    probe.refresh();
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"http://a/1"});
    setRoutes(R"({"/radio": {"type": "audio/mpegurl", "body": "http://[::1\nhttp://a/2\n"}})");
    probe.refresh();
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"http://a/2"});
    // Both invalid lines were logged by one parser.
    std::vector<std::string> parserLoggers;
    for (const auto& record : capture.records()) {
        if (record.text.find("OOPS") != std::string::npos) {
            parserLoggers.push_back(record.logger);
        }
    }
    ASSERT_EQ(parserLoggers.size(), 2u) << capture.dump();
    EXPECT_EQ(parserLoggers[0].compare(0, 4, "m3u."), 0);
    EXPECT_EQ(parserLoggers[0], parserLoggers[1]);

    // The same URL now serves a stream: it stands for itself.
    setRoutes(R"({"/radio": {"type": "audio/mpeg", "body": "http://a/3\n"}})");
    probe.refresh();
    EXPECT_TRUE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{url});

    // No content type: online, playlist kept.
    setRoutes(R"({"/radio": {"body": "http://a/4\n"}})");
    probe.refresh();
    EXPECT_TRUE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{url});
    EXPECT_EQ(capture.count("content-type not found in '" + url + "'", Poco::Message::PRIO_ERROR), 1) << capture.dump();

    // Gone: offline, playlist kept.
    setRoutes("{}");
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{url});
}

// The failure names why the last refresh got no answer, and is cleared by
// one that got it; a network error leaves what was known alone.
TEST_F(HttpProbeTest, FailureTellsWhyTheLastRefreshGotNoAnswer) {
    startRoutesServer();
    const std::string url = routesUrl("/radio");
    vela::MediaSourceProbe probe{Poco::URI(url)};
    EXPECT_EQ(probe.getFailure(), "");
    const struct {
        const char* routes; // nullptr: nothing listens any more
        bool online;
        const char* failure; // the start of it
    } steps[] = {
        {"{}", false, "HTTP status 404 Not Found"},
        {R"({"/radio": {"status": 503}})", false, "HTTP status 503 Service Unavailable"},
        {R"({"/radio": {"type": "audio/mpeg"}})", true, ""},
        {nullptr, true, "Connection refused"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.routes ? step.routes : "stopped");
        if (step.routes) {
            setRoutes(step.routes);
        } else {
            routes.reset();
        }
        probe.refresh();
        EXPECT_EQ(probe.isOnline(), step.online);
        EXPECT_EQ(probe.getFailure().rfind(step.failure, 0), 0u) << probe.getFailure();
        EXPECT_EQ(probe.getFailure().empty(), *step.failure == '\0') << probe.getFailure();
    }
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{url});
}

TEST_F(HttpProbeTest, BasicAuthenticationFromTheUri) {
    startRoutesServer();
    setRoutes(R"({"/private.m3u": {"type": "audio/mpegurl", "auth": "user:pass", "body": "http://a/1\n"}})");
    const std::string port = std::to_string(routes->port(0));

    vela::MediaSourceProbe with{Poco::URI("http://user:pass@127.0.0.1:" + port + "/private.m3u")};
    with.refresh();
    EXPECT_TRUE(with.isOnline());
    EXPECT_EQ(entryTexts(with.getPlaylist()), std::vector<std::string>{"http://a/1"});

    vela::MediaSourceProbe without{Poco::URI("http://127.0.0.1:" + port + "/private.m3u")};
    without.refresh();
    EXPECT_FALSE(without.isOnline());
}

// A control character would end the request line early: such a URL is
// offline and never requested. A blank in the query goes out as %20.
TEST_F(HttpProbeTest, UrlsWithControlCharactersAreNeverRequested) {
    startRoutesServer();
    setRoutes(R"({"/live": {"type": "audio/mpeg"}})");
    const std::string port = std::to_string(routes->port(0));
    for (const std::string& url : {routesUrl("/live?a=1\r\nX-Injected: t4"), routesUrl("/live?a\tb"),
                                   "http://u\r\nX-Injected: t4@127.0.0.1:" + port + "/live",
                                   "http://127.0.0.1\r\nX-Injected:" + port + "/live"}) {
        SCOPED_TRACE(url);
        vela::MediaSourceProbe probe{Poco::URI(url)};
        probe.refresh();
        EXPECT_FALSE(probe.isOnline());
    }
    EXPECT_TRUE(vela::test::readTextFile(dir.file("requests.log")).empty());

    vela::MediaSourceProbe blank{Poco::URI(routesUrl("/live?a=1 2"))};
    blank.refresh();
    EXPECT_TRUE(blank.isOnline());
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->getValue<std::string>("path"), "/live?a=1%202");
}

TEST_F(HttpProbeTest, HeadersOption) {
    startRoutesServer();
    setRoutes(R"({"/live": {"type": "audio/mpeg"}})");
    vela::MediaSourceProbe probe{Poco::URI(routesUrl("/live"))};
    probe.setOptions(
        {{"headers", std::map<std::string, std::string>{{"User-Agent", "vela-test/1"}, {"X-B", "b"}, {"X-A", "a"}}},
         {"other", 5}});
    probe.refresh();
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    auto headers = seen[0]->getObject("headers");
    EXPECT_EQ(headers->getValue<std::string>("User-Agent"), "vela-test/1");
    EXPECT_EQ(headers->getValue<std::string>("X-A"), "a");
    EXPECT_EQ(headers->getValue<std::string>("X-B"), "b");

    LogCapture capture;
    probe.setOptions({{"headers", std::string("User-Agent: x")}});
    probe.refresh();
    EXPECT_TRUE(probe.isOnline());
    EXPECT_EQ(capture.count("error http headers: std::get: wrong index for variant", Poco::Message::PRIO_ERROR), 1)
        << capture.dump();
    seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1]->getObject("headers")->has("X-A"));
}

TEST_F(HttpProbeTest, RedirectFailuresAndErrorsChangeNothingOrGoOffline) {
    startRoutesServer();
    setRoutes(R"({
        "/good": {"type": "audio/mpegurl", "body": "http://a/1\n"},
        "/loop": {"status": 302, "location": "/loop"},
        "/nowhere": {"status": 302}
    })");
    const struct {
        const char* path;
        bool online;
    } cases[] = {
        {"/loop", false},   // more than 10 redirects: the last 302 is the answer
        {"/nowhere", true}, // a redirect without Location: an error, nothing changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vela::MediaSourceProbe probe{Poco::URI(routesUrl("/good"))};
        probe.refresh();
        ASSERT_TRUE(probe.isOnline());
        // Point the same probe's server at the failing answer.
        setRoutes(std::string(R"({"/good": {"status": 302, "location": ")") + c.path + R"("}, "/loop": )" +
                  R"({"status": 302, "location": "/loop"}, "/nowhere": {"status": 302}})");
        probe.refresh();
        EXPECT_EQ(probe.isOnline(), c.online);
        EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"http://a/1"});
        setRoutes(R"({"/good": {"type": "audio/mpegurl", "body": "http://a/1\n"}})");
    }

    // A closed port: nothing changes, nothing is logged.
    LogCapture capture;
    const std::string closed = "http://127.0.0.1:" + std::to_string(vela::test::freePort()) + "/x.m3u";
    vela::MediaSourceProbe probe{Poco::URI(closed)};
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    EXPECT_TRUE(probe.getPlaylist().empty());
    EXPECT_TRUE(capture.records().empty()) << capture.dump();
}

TEST_F(HttpProbeTest, EndlessBodiesAreBounded) {
    startRoutesServer();
    setRoutes(R"({
        "/endless": {"type": "audio/x-mpegurl", "endless": "lines"},
        "/oneline.m3u": {"type": "audio/x-mpegurl", "endless": "oneline"},
        "/stream": {"type": "audio/mpeg", "endless": "bytes"}
    })");
    {
        LogCapture capture;
        vela::MediaSourceProbe probe{Poco::URI(routesUrl("/endless"))};
        const long rssBefore = vela::test::peakResidentKiB();
        const auto start = Clock::now();
        probe.refresh();
        EXPECT_LT(secondsSince(start), 10.0);
        EXPECT_TRUE(probe.isOnline());
        EXPECT_EQ(probe.getPlaylist().size(), 10485);
        EXPECT_EQ(capture.count("playlist body truncated at 1048576 bytes", Poco::Message::PRIO_WARNING), 1);
        if (vela::test::kResidentBoundsHold) {
            EXPECT_LT(vela::test::peakResidentKiB() - rssBefore, 32 * 1024);
        }
    }
    {
        vela::MediaSourceProbe probe{Poco::URI(routesUrl("/oneline.m3u"))};
        probe.refresh();
        EXPECT_TRUE(probe.isOnline());
        EXPECT_TRUE(probe.getPlaylist().empty());
    }
    {
        vela::MediaSourceProbe probe{Poco::URI(routesUrl("/stream"))};
        const auto start = Clock::now();
        probe.refresh();
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{routesUrl("/stream")});
    }
}

TEST_F(HttpProbeTest, StalledServerTimesOutAndChangesNothing) {
    // Connections complete in the kernel's backlog; nobody ever answers.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    vela::MediaSourceProbe probe{Poco::URI("http://127.0.0.1:" + std::to_string(silent.address().port()) + "/x")};
    const auto start = Clock::now();
    probe.refresh();
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 29.0);
    EXPECT_LT(elapsed, 40.0);
    EXPECT_FALSE(probe.isOnline());
}

// A refresh waiting on the network ends as soon as it is cut from
// another thread: in a connect never answered (the listener's accept queue is
// full), in a wait for an answer, in a head that never ends, and over TLS in
// a connect never answered and a handshake whose hello is read but never
// answered; it says why it got no answer.
TEST_F(HttpProbeTest, CutEndsARefreshThatWaitsOnTheNetwork) {
    Poco::Net::ServerSocket full(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
    std::vector<Poco::Net::StreamSocket> fillers(3);
    for (auto& filler : fillers) {
        filler.connectNB(full.address());
    }
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    const auto trickled = vela::test::startFaultyHttpServer(dir, "trickleheaders");
    TestDirectory mutedDir;
    const auto muted = vela::test::startFaultyHttpServer(mutedDir, "silent");
    // No handshake gets as far as a certificate.
    Poco::Net::initializeSSL();
    Poco::Net::SSLManager::instance().initializeClient(
        nullptr, new Poco::Net::AcceptCertificateHandler(false),
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED));
    struct TlsEnd {
        ~TlsEnd() { Poco::Net::uninitializeSSL(); }
    } tlsEnd;
    const struct {
        const char* name;
        const char* scheme;
        std::uint16_t port;
    } cases[] = {{"connect never answered", "http", full.address().port()},
                 {"no answer", "http", silent.address().port()},
                 {"head that never ends", "http", trickled->port()},
                 {"TLS connect never answered", "https", full.address().port()},
                 {"TLS handshake never answered", "https", muted->port()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::MediaSourceProbe waiting{
            Poco::URI(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.port) + "/s")};
        auto refreshed = std::async(std::launch::async, [&] { waiting.refresh(); });
        EXPECT_EQ(refreshed.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "it waits";
        const auto cut = Clock::now();
        waiting.cut();
        refreshed.get();
        EXPECT_LT(secondsSince(cut), 1.0);
        EXPECT_FALSE(waiting.isOnline());
        EXPECT_NE(waiting.getFailure(), "");
    }
}

// A cut stays until it is withdrawn: a refresh after it ends at once and
// changes nothing; after the withdrawal one works again.
TEST_F(HttpProbeTest, CutStaysUntilWithdrawn) {
    startRoutesServer();
    setRoutes(R"({"/s": {"type": "audio/mpeg"}})");
    vela::MediaSourceProbe probe{Poco::URI(routesUrl("/s"))};
    probe.cut();
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    EXPECT_NE(probe.getFailure(), "");
    EXPECT_TRUE(requests().empty()) << "nothing was sent";
    probe.withdrawCut();
    probe.refresh();
    EXPECT_TRUE(probe.isOnline()) << probe.getFailure();
    EXPECT_EQ(probe.getFailure(), "");
}

} // namespace
