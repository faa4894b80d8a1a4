// ctest-labels: threads
// ctest-timeout: 600
// ctest-long: HttpAudioSourceTest.OfflineUrlIsProbedOnceEveryTenSeconds
// An http source against real servers: nginx for files and playlists, the
// routes server for stalls and status answers, icecast2 for live streams, and
// a socket that never answers.
#include "timings/Timings.h"
#include "engine/HttpAudioSource.h"
#include "engine/SourceManager.h"

#include "engine/RecordingEngine.h"
#include "engine/ScriptedSource.h"
#include "engine/SourceStepper.h"

#include "Eventually.h"
#include "Exception.h"
#include "IcecastServer.h"
#include "IcyStream.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "audio/NullFrameSink.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::kStepBound;
using sonarc::test::SourceStepper;
using vela::test::eventually;
using vela::test::readTextFile;
using vela::test::timed;
using vela::test::writeTextFile;
using S = AudioSourceState;
using Clock = std::chrono::steady_clock;

const char* const kNginxTypes = "location ~ \\.m3u$ { types { } default_type audio/x-mpegurl; }\n"
                                "location ~ \\.pls$ { types { } default_type audio/x-scpls; }\n"
                                "location ~ \\.mp3$ { types { } default_type audio/mpeg; }\n"
                                "location ~ \\.mkv$ { types { } default_type video/x-matroska; }\n"
                                // One line per refused handshake.
                                "error_log @DIR@/nginx-info.log info;\n";

/// Lines of `text` that contain `fragment`.
std::vector<std::string> linesWith(const std::string& text, const std::string& fragment) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

/// Answers every request with an m3u of one entry.
class PlaylistServer {
public:
    PlaylistServer(std::uint16_t port, const std::string& entry)
        : server(new Factory(entry), Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", port)),
                 new Poco::Net::HTTPServerParams) {
        server.start();
    }
    ~PlaylistServer() { server.stopAll(true); }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::string body) : body(std::move(body)) {}
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
            response.setContentType("audio/x-mpegurl");
            response.sendBuffer(body.data(), body.size());
        }

    private:
        std::string body;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(const std::string& entry) : body("#EXTM3U\n" + entry + "\n") {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(body);
        }

    private:
        std::string body;
    };
    Poco::Net::HTTPServer server;
};

class HttpAudioSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    void SetUp() override {
        dir.makeDirectory("www");
        vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2", "-c:a",
                            "libmp3lame", "-b:a", "128k", dir.file("www/short.mp3")});
        vela::test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=3", "-c:v", "mpeg4", dir.file("www/v.mkv")});
        setRoutes("{}");
        writeTextFile(dir.file("requests.log"), "");
        certs = std::make_unique<vela::test::TestCertificates>(dir.path());
        nginx = vela::test::startNginx(dir, *certs, kNginxTypes);
        routes = vela::test::startRoutesServer(dir);
    }
    void TearDown() override { timings::apply(timings::defaults()); }

    /// Puts a shorter attempt interval in force where the test only waits for attempts.
    static std::chrono::milliseconds shortenAttemptInterval(std::chrono::milliseconds interval) {
        timings::apply({{Timing::httpAttemptInterval, "http.attemptInterval", interval}});
        return interval;
    }

    std::string nginxUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + path;
    }
    std::string routesUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(routes->port()) + path;
    }
    void setRoutes(const std::string& json) { writeTextFile(dir.file("routes.json"), json); }
    std::string accessLog() const { return readTextFile(dir.file("nginx-access.log")); }
    /// A 440 Hz live mount, "/f440.mp3".
    vela::test::IcecastServer& icecast() {
        if (!ice) {
            ice = std::make_unique<vela::test::IcecastServer>(iceDir);
            ice->startSource("/f440.mp3", 440);
        }
        return *ice;
    }
    std::shared_ptr<HttpAudioSource> makeSource(const std::string& url, const std::string& name = "main") {
        auto source = std::make_shared<HttpAudioSource>(Poco::URI(url), engineTestFormat(), name);
        return source;
    }
    /// Whether the logger `name` has logged a line containing `fragment`.
    bool logged(const std::string& name, const std::string& fragment) const {
        for (const auto& text : log.texts(name)) {
            if (text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static bool reaches(const std::shared_ptr<HttpAudioSource>& source, S state, std::chrono::seconds within) {
        return eventually([&] { return source->getState() == state; }, within);
    }

    void offlineUrlIsProbedOncePerAttempt();

    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    vela::test::TestDirectory iceDir;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
    std::unique_ptr<vela::test::PeerProcess> routes;
    std::unique_ptr<vela::test::IcecastServer> ice;
};

TEST_F(HttpAudioSourceTest, UnsupportedSchemeIsRefusedAtConstruction) {
    EXPECT_THROW(makeSource("ftp://127.0.0.1/a.mp3"), vela::UnsupportedException);
}

TEST_F(HttpAudioSourceTest, NothingIsBufferedBeforeAnEntryIsOpen) {
    auto source = makeSource(nginxUrl("/short.mp3"));
    EXPECT_EQ(source->getBufferLevel(1000), 0);
    EXPECT_EQ(source->getBufferSize(1000), 0);
    EXPECT_EQ(source->getActiveResourceUrl(), "");
    EXPECT_TRUE(log.contains("loaded url: '" + nginxUrl("/short.mp3") + "'"));
    EXPECT_TRUE(log.contains("using input: "));
}

/// An offline URL keeps the source OPENING and is probed once per attempt,
/// attempts being one interval apart from their starts.
void HttpAudioSourceTest::offlineUrlIsProbedOncePerAttempt() {
    const std::chrono::duration<double> interval = timings::get(Timing::httpAttemptInterval);
    auto source = makeSource(nginxUrl("/missing.mp3"));
    ASSERT_TRUE(source->open().ok);
    std::vector<Clock::time_point> gets;
    {
        SourceStepper stepper(source);
        // Four attempts: at the start and after one, two and three intervals.
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval * 3.5);
        while (Clock::now() < end) {
            const std::size_t seen = linesWith(accessLog(), "GET /missing.mp3").size();
            while (gets.size() < seen) {
                gets.push_back(Clock::now());
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_LT(stepper.longestStep(), kStepBound);
    }
    EXPECT_EQ(source->getState(), S::OPENING);
    ASSERT_EQ(gets.size(), 4u) << accessLog();
    for (std::size_t i = 1; i < gets.size(); ++i) {
        EXPECT_NEAR(std::chrono::duration<double>(gets[i] - gets[i - 1]).count(), interval.count(), 0.3) << i;
    }
    EXPECT_EQ(log.count("url not online"), 0) << "no playlist was known";
}

TEST_F(HttpAudioSourceTest, OfflineUrlIsProbedOncePerAttemptInterval) {
    shortenAttemptInterval(2s);
    offlineUrlIsProbedOncePerAttempt();
}

TEST_F(HttpAudioSourceTest, OfflineUrlIsProbedOnceEveryTenSeconds) {
    ASSERT_EQ(timings::get(Timing::httpAttemptInterval), 10s);
    offlineUrlIsProbedOncePerAttempt();
}

// A playlist that the probe finds offline later is forgotten, and a playlist
// that comes back is announced again.
TEST_F(HttpAudioSourceTest, PlaylistIsAnnouncedWhenNewAndClearedWhenOffline) {
    // The next attempt finds the change: two seconds of slack for its probe.
    const auto nextAttempt = shortenAttemptInterval(2s) + 2s;
    const std::string list = "{\"/list.m3u\": {\"type\": \"audio/x-mpegurl\", \"body\": \"http://127.0.0.1:1/a\\n\"}}";
    setRoutes(list);
    auto source = makeSource(routesUrl("/list.m3u"));
    ASSERT_TRUE(source->open().ok);
    SourceStepper stepper(source);
    ASSERT_TRUE(eventually([&] { return log.count("failed to open 'http://127.0.0.1:1/a'") == 1; }, 5s)) << log.dump();
    EXPECT_EQ(log.count("new playlist detected at '" + routesUrl("/list.m3u") + "':\n  00: http://127.0.0.1:1/a\\n"),
              1);
    setRoutes("{}");
    ASSERT_TRUE(eventually([&] { return log.count("url not online --> clear playlist") == 1; }, nextAttempt));
    setRoutes(list);
    ASSERT_TRUE(eventually([&] { return log.count("failed to open 'http://127.0.0.1:1/a'") == 2; }, nextAttempt));
    EXPECT_EQ(log.count("new playlist detected"), 2);
    EXPECT_EQ(log.count("url not online"), 1);
}

// Entries are tried in order; the first that buffers plays. The short file
// becomes READY by its end, and its end, read before it is played, drops
// what it buffered and closes it.
TEST_F(HttpAudioSourceTest, EntriesAreTriedInOrderUntilOneBuffers) {
    writeTextFile(dir.file("www/list.pls"), "[playlist]\nNumberOfEntries=3\nFile1=http://127.0.0.1:1/dead.mp3\nFile2=" +
                                                nginxUrl("/v.mkv") + "\nFile3=" + nginxUrl("/short.mp3") + "\n");
    auto source = makeSource(nginxUrl("/list.pls"));
    ASSERT_TRUE(source->open().ok);
    SourceStepper stepper(source);
    // READY may last less than a poll (the end is read at once): its log
    // record tells, and what was tried is read from the log too.
    ASSERT_TRUE(eventually([&] { return log.contains("state: OPENING --> READY"); }, 30s)) << log.dump();
    std::vector<std::string> tried;
    for (const std::string& text : log.texts()) {
        if (text.rfind("trying: ", 0) == 0) {
            tried.push_back(text.substr(8));
        }
    }
    EXPECT_EQ(tried,
              (std::vector<std::string>{"http://127.0.0.1:1/dead.mp3", nginxUrl("/v.mkv"), nginxUrl("/short.mp3")}));
    EXPECT_EQ(log.count("failed to open 'http://127.0.0.1:1/dead.mp3': ", Poco::Message::PRIO_FATAL), 1) << log.dump();
    EXPECT_EQ(log.count("no suitable stream found.", Poco::Message::PRIO_FATAL), 1);
    EXPECT_EQ(log.count("stream found at position 0", Poco::Message::PRIO_FATAL), 1);
    EXPECT_TRUE(log.contains("using chain "));

    ASSERT_TRUE(eventually([&] { return log.contains("playback event: INPUT_EOF"); }, 5s)) << log.dump();
    ASSERT_TRUE(reaches(source, S::CLOSED, 5s)) << log.dump();
    EXPECT_LT(log.count("state: READY --> CLOSING"), 2);
    EXPECT_EQ(log.count("current buffer:"), 0) << "the buffer is dropped, not played";
    EXPECT_EQ(source->getBufferLevel(1000), 0);
    EXPECT_LT(stepper.longestStep(), kStepBound);
}

TEST_F(HttpAudioSourceTest, UserAgentReachesTheProbeAndTheStream) {
    const struct {
        const char* userAgent;
        const char* file;
    } cases[] = {{"sonarc-0a0b0c", "/short.mp3"}, {"", "/short2.mp3"}};
    vela::test::runTool("cp", {dir.file("www/short.mp3"), dir.file("www/short2.mp3")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userAgent);
        auto source = makeSource(nginxUrl(c.file));
        source->setUserAgent(c.userAgent);
        ASSERT_TRUE(source->open().ok);
        SourceStepper stepper(source);
        ASSERT_TRUE(reaches(source, S::READY, 15s)) << log.dump();
        const auto gets = linesWith(accessLog(), std::string("GET ") + c.file);
        ASSERT_GE(gets.size(), 2u) << "the probe's and the stream's";
        for (const auto& line : gets) {
            EXPECT_EQ(line.find("sonarc-0a0b0c") != std::string::npos, *c.userAgent != '\0') << line;
        }
    }
}

// While an opening waits on a server that never answers, or that sends its
// headers and then nothing, every call on the source and on its manager
// returns at once; the source recovers once the server works.
TEST_F(HttpAudioSourceTest, StalledServerNeverHoldsTheSourceOrItsManager) {
    auto& mount = icecast();
    enum class Stall { AFTER_HEADERS, BEFORE_HEADERS, SILENT_SOCKET };
    for (const Stall stall : {Stall::AFTER_HEADERS, Stall::BEFORE_HEADERS, Stall::SILENT_SOCKET}) {
        SCOPED_TRACE(static_cast<int>(stall));
        log.clear();
        std::unique_ptr<Poco::Net::ServerSocket> silent;
        std::string url = routesUrl("/s");
        if (stall == Stall::SILENT_SOCKET) {
            // Connections complete in the kernel's backlog; nobody accepts.
            silent = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0));
            url = "http://127.0.0.1:" + std::to_string(silent->address().port()) + "/s";
        } else {
            setRoutes(std::string("{\"/s\": {\"type\": \"audio/mpeg\", \"stall\": \"") +
                      (stall == Stall::AFTER_HEADERS ? "after" : "before") + "\"}}");
        }
        auto engine = std::make_shared<sonarc::test::RecordingEngine>();
        engine->setCloseOnStop(true);
        auto manager = std::make_unique<SourceManager>(engine);
        auto source = makeSource(url);
        manager->setSource(source, "MAIN", 300, BG, false);
        ASSERT_TRUE(reaches(source, S::OPENING, 3s));
        std::this_thread::sleep_for(1500ms);

        EXPECT_LT(timed([&] { source->getBufferLevel(1000); }), 200ms);
        EXPECT_LT(timed([&] { EXPECT_EQ(source->getActiveResourceUrl(), stall == Stall::AFTER_HEADERS ? url : ""); }),
                  200ms);
        auto fallback = std::make_shared<sonarc::test::ScriptedSource>("fallback");
        fallback->readyOnFirstStep();
        EXPECT_LT(timed([&] { manager->setSource(fallback, "FALLBACK", 200, BG, false); }), 200ms);
        EXPECT_TRUE(eventually([&] { return fallback->getState() == S::RUNNING; }, 3s)) << "the passes go on";
        EXPECT_LT(timed([&] { source->close(); }), 200ms);
        const int stepsBefore = fallback->processCalls();
        std::this_thread::sleep_for(2s);
        EXPECT_GE(fallback->processCalls() - stepsBefore, 15) << "the manager's workers are free";

        // The same URL now answers with a playlist of the live mount.
        std::unique_ptr<PlaylistServer> replacement;
        if (stall == Stall::SILENT_SOCKET) {
            const std::uint16_t port = silent->address().port();
            silent.reset();
            replacement = std::make_unique<PlaylistServer>(port, mount.url("/f440.mp3"));
        } else {
            setRoutes("{\"/s\": {\"type\": \"audio/x-mpegurl\", \"body\": \"" + mount.url("/f440.mp3") + "\\n\"}}");
        }
        EXPECT_TRUE(eventually([&] { return logged("src.main", "state: OPENING --> READY"); }, 50s)) << log.dump();
        EXPECT_FALSE(log.contains("stream is already open."));
        EXPECT_LT(timed([&] { manager.reset(); }), 3s);
    }
}

TEST_F(HttpAudioSourceTest, DestroyingAnOpeningSourceDoesNotWait) {
    setRoutes("{\"/s\": {\"type\": \"audio/mpeg\", \"stall\": \"after\"}}");
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    for (const std::string& url : {routesUrl("/s"), "http://127.0.0.1:" + std::to_string(silent.address().port())}) {
        SCOPED_TRACE(url);
        auto source = makeSource(url);
        ASSERT_TRUE(source->open().ok);
        {
            SourceStepper stepper(source);
            std::this_thread::sleep_for(1500ms);
            EXPECT_LT(stepper.longestStep(), kStepBound);
        }
        EXPECT_LT(timed([&] { source.reset(); }), 200ms);
    }
}

// Stations whose opening waits on the network for its whole time-out: a
// connect never answered and a head that never ends hold the probe (30 s), a
// stream of random bytes the entry's open (10 s). As many sources as the
// source jobs have workers wait in them; each closes at once, and a healthy
// station opens right after, on a worker the closed ones have given back.
TEST_F(HttpAudioSourceTest, ClosingCutsAnOpeningThatWaitsOnTheNetwork) {
    constexpr int kWorkers = 4;
    const struct {
        const char* mode;
        const char* name;
        int connections; // the peer's lines once every source waits
    } cases[] = {{"queuefull", "connect never answered", 0},
                 {"trickleheaders", "head that never ends", kWorkers},
                 {"garbage", "random bytes", 2 * kWorkers}}; // the probes' and the opens'

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::test::TestDirectory peerDir;
        const auto peer = vela::test::startFaultyHttpServer(peerDir, c.mode);
        const std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/live.mp3";
        std::vector<std::shared_ptr<HttpAudioSource>> sources;
        std::vector<std::unique_ptr<SourceStepper>> steppers;
        for (int index = 0; index < kWorkers; ++index) {
            sources.push_back(makeSource(url, "held" + std::to_string(index)));
            ASSERT_TRUE(sources.back()->open().ok);
            steppers.push_back(std::make_unique<SourceStepper>(sources.back()));
        }
        // The probes, or the opens after them, wait once the peer has their
        // connections; a full accept queue's peer sees none of them.
        if (c.connections == 0) {
            std::this_thread::sleep_for(2500ms);
        }
        EXPECT_TRUE(eventually(
            [&] {
                const std::string lines = vela::test::readTextFile(peerDir.file("faulty-http.log"));
                int count = 0;
                for (auto at = lines.find("connection"); at != std::string::npos;
                     at = lines.find("connection", at + 1)) {
                    ++count;
                }
                return count >= c.connections;
            },
            10s));
        for (const auto& source : sources) {
            EXPECT_LT(timed([&] { source->close(); }), 200ms);
        }
        steppers.clear();
        log.clear();
        auto healthy = makeSource(nginxUrl("/short.mp3"), "healthy");
        ASSERT_TRUE(healthy->open().ok);
        SourceStepper stepper(healthy);
        // The stepper plays the short file out as fast as it is decoded: READY
        // may have passed by the time the state is asked.
        EXPECT_TRUE(eventually([&] { return logged("src.healthy", "state: OPENING --> READY"); }, 5s)) << log.dump();
        EXPECT_FALSE(log.contains("stream is already open.")) << log.dump();
    }
}

// The stream's metadata reaches the callback set before the opening, named
// by the URL it came from; a callback set later waits for the next opening.
TEST_F(HttpAudioSourceTest, StreamTitleReachesTheMetadataCallback) {
    auto& mount = icecast();
    // The exporter may outlive the test's frame: what its callbacks touch is shared.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> titles;
        std::vector<std::string> resources;
        std::atomic<bool> lateCalled{false};
    };
    const auto seen = std::make_shared<Seen>();
    auto source = makeSource(mount.url("/f440.mp3"));
    source->setMetadataCallback([seen](const std::string& resource, std::map<std::string, std::string> metadata) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->resources.push_back(resource);
        const auto title = metadata.find("StreamTitle");
        if (title != metadata.end()) {
            seen->titles.push_back(title->second);
        }
    });
    ASSERT_TRUE(source->open().ok);
    SourceStepper stepper(source);
    ASSERT_TRUE(reaches(source, S::READY, 15s)) << log.dump();
    source->setMetadataCallback(
        [seen](const std::string&, std::map<std::string, std::string>) { seen->lateCalled = true; });
    mount.setTitle("/f440.mp3", "Some%20Artist%20-%20Some%20Title");
    ASSERT_TRUE(source->play(std::make_shared<vela::NullFrameSink>(engineTestFormat())).ok);
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            return !seen->titles.empty() && seen->titles.back() == "Some Artist - Some Title";
        },
        30s))
        << "the title waits behind 10 s of buffer";
    source->close();
    EXPECT_FALSE(seen->lateCalled);
    std::lock_guard<std::mutex> lock(seen->mutex);
    for (const std::string& resource : seen->resources) {
        EXPECT_EQ(resource, mount.url("/f440.mp3"));
    }
}

// A station that repeats its title in every metadata block: a connection
// passes the title on once, and the next connection once again.
TEST_F(HttpAudioSourceTest, RepeatedTitleIsPassedOnOncePerConnection) {
    sonarc::test::IcyStream station(dir.path(), "Same Title", 4);
    struct Seen {
        std::mutex mutex;
        std::vector<std::map<std::string, std::string>> maps;
    };
    const auto seen = std::make_shared<Seen>();
    auto source = makeSource(station.url());
    source->setMetadataCallback([seen](const std::string&, std::map<std::string, std::string> metadata) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->maps.push_back(std::move(metadata));
    });
    const auto maps = [&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->maps;
    };
    SourceStepper stepper(source);
    for (std::size_t connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(source->open().ok);
        ASSERT_TRUE(reaches(source, S::READY, 20s)) << log.dump();
        ASSERT_TRUE(source->play(std::make_shared<vela::NullFrameSink>(engineTestFormat())).ok);
        // The station closes after 4 s; the 12 s it sent at once carry 24 blocks.
        ASSERT_TRUE(reaches(source, S::CLOSED, 30s)) << log.dump();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(station.titledConnections(), static_cast<int>(connection));
        const std::vector<std::map<std::string, std::string>> expected(connection, {{"StreamTitle", "Same Title"}});
        EXPECT_EQ(maps(), expected);
    }
}

// A URL that cannot be opened says why at WARNING, once per reason rather
// than once per attempt; a new reason is logged again, and so is the same
// reason once the source has played.
TEST_F(HttpAudioSourceTest, AnUnopenableUrlSaysWhyOncePerReason) {
    shortenAttemptInterval(1s);
    // The device's client context: no CA knows the test certificates.
    Poco::Net::initializeSSL();
    Poco::Net::SSLManager::instance().initializeClient(
        nullptr, new Poco::Net::RejectCertificateHandler(false),
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED));
    vela::test::TestDirectory faultyDir;
    auto faulty = vela::test::startFaultyHttpServer(faultyDir, "cuthead");
    const std::string kWarning = "url cannot be opened: ";
    const auto warnings = [&] {
        std::vector<std::string> found;
        for (const auto& record : log.records()) {
            if (record.priority == Poco::Message::PRIO_WARNING && record.text.rfind(kWarning, 0) == 0) {
                found.push_back(record.text.substr(kWarning.size()));
            }
        }
        return found;
    };
    const struct {
        const char* name;
        std::string url;
        std::function<std::size_t()> attempts;
        const char* reason; // a fragment of the logged reason
    } cases[] = {
        {"untrusted certificate", "https://127.0.0.1:" + std::to_string(nginx->port(1)) + "/short.mp3",
         [&] { return linesWith(readTextFile(dir.file("nginx-info.log")), "SSL_do_handshake() failed").size(); },
         "certificate"},
        {"head cut short", "http://127.0.0.1:" + std::to_string(faulty->port()) + "/live",
         [&] { return linesWith(readTextFile(faultyDir.file("faulty-http.log")), "connection").size(); },
         "response head cut off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto source = makeSource(c.url);
        ASSERT_TRUE(source->open().ok);
        SourceStepper stepper(source);
        const std::size_t before = c.attempts();
        ASSERT_TRUE(eventually([&] { return c.attempts() >= before + 3; }, 30s)) << log.dump();
        const auto logged = warnings();
        ASSERT_EQ(logged.size(), 1u) << log.dump();
        EXPECT_NE(logged[0].find(c.reason), std::string::npos) << logged[0];
        EXPECT_EQ(source->getState(), S::OPENING);
    }
    Poco::Net::uninitializeSSL();

    // One source through a new reason, then through playing and back.
    log.clear();
    const std::string url = routesUrl("/flip");
    const auto attempts = [&] { return linesWith(readTextFile(dir.file("requests.log")), "/flip").size(); };
    const auto waitForAttempts = [&](std::size_t more) {
        const std::size_t before = attempts();
        return eventually([&] { return attempts() >= before + more; }, 30s);
    };
    auto source = makeSource(url);
    ASSERT_TRUE(source->open().ok);
    {
        SourceStepper stepper(source);
        ASSERT_TRUE(waitForAttempts(2));
        setRoutes(R"({"/flip": {"status": 503}})");
        ASSERT_TRUE(waitForAttempts(2));
        setRoutes("{\"/flip\": {\"type\": \"audio/x-mpegurl\", \"body\": \"" + icecast().url("/f440.mp3") + "\\n\"}}");
        ASSERT_TRUE(reaches(source, S::READY, 30s)) << log.dump();
        ASSERT_TRUE(source->play(std::make_shared<vela::NullFrameSink>(engineTestFormat())).ok);
        source->close();
        setRoutes("{}");
        ASSERT_TRUE(source->open().ok);
        ASSERT_TRUE(waitForAttempts(2));
    }
    EXPECT_EQ(warnings(), (std::vector<std::string>{"HTTP status 404 Not Found", "HTTP status 503 Service Unavailable",
                                                    "HTTP status 404 Not Found"}))
        << log.dump();
}

} // namespace
