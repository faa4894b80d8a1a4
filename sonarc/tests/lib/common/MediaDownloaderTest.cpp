// ctest-labels: threads
// ctest-timeout: 300
// The downloader against real peers: nginx (HTTP, HTTPS, basic auth), the
// routes peer for cut and endless bodies, pyftpdlib for FTP.
#include "common/MediaDownloader.h"
#include "common/NameResolver.h"

#include "Exception.h"
#include "Eventually.h"
#include "FtpServer.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "M3uPlaylistParser.h"
#include "PeerServers.h"
#include "Playlist.h"
#include "ResidentMemory.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "Utf8Text.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using vela::test::readTextFile;
using vela::test::writeTextFile;

namespace {

/// Every entry of a folder with its content.
std::map<std::string, std::string> contentsOf(const std::string& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
        contents[entry.path().filename().string()] = readTextFile(entry.path().string());
    }
    return contents;
}

/// Lists a folder every 20 ms, from construction to finish(), and notes
/// every file at a final name whose content is not the server's: the
/// playlist "__playlist.m3u" and the names without "__" must match
/// `expected` whenever they are seen (a name missing there must never show).
/// Keeps the largest size the folder's files had together.
class FinalNamePoller {
public:
    FinalNamePoller(std::string dir, std::map<std::string, std::string> expected)
        : dir(std::move(dir)),
          expected(std::move(expected)),
          thread([this] { poll(); }) {}
    ~FinalNamePoller() { finish(); }

    /// Stops polling; the notes, one line each.
    std::string finish() {
        stopped = true;
        if (thread.joinable()) {
            thread.join();
        }
        return notes;
    }
    int polls() const { return pollCount; }
    std::uintmax_t largestBytes() const { return largest; }

private:
    void poll() {
        while (!stopped) {
            std::error_code error;
            std::uintmax_t bytes = 0;
            for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
                std::error_code sizeError;
                const std::uintmax_t size = fs::file_size(it->path(), sizeError);
                bytes += sizeError ? 0 : size;
                const std::string name = it->path().filename().string();
                if (name.compare(0, 2, "__") == 0 && name != "__playlist.m3u") {
                    continue; // a transfer's temporary file
                }
                std::ifstream in(it->path(), std::ios::binary);
                if (!in) {
                    continue; // deleted meanwhile
                }
                const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const auto wanted = expected.find(name);
                const std::string note = name + ": " + std::to_string(content.size()) + " bytes not the server's\n";
                if ((wanted == expected.end() || wanted->second != content) && notes.find(note) == std::string::npos) {
                    notes += note;
                }
            }
            largest = std::max<std::uintmax_t>(largest, bytes);
            ++pollCount;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::string dir;
    const std::map<std::string, std::string> expected;
    std::atomic<bool> stopped{false};
    std::atomic<int> pollCount{0};
    std::atomic<std::uintmax_t> largest{0};
    std::string notes; // written by the thread until it is joined
    std::thread thread;
};

/// The "__" entries of a folder that are not its playlist.
std::vector<std::string> temporaryEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 2, "__") == 0 && name != "__playlist.m3u") {
            names.push_back(name);
        }
    }
    return names;
}

/// nginx serving www/ over HTTP and HTTPS, with /auth/ behind basic auth
/// (user "u", password "p") and /moved/* redirected to /box/*; the client
/// trusts its CA.
class NginxPeer {
public:
    NginxPeer() {
        Poco::Net::initializeSSL();
        vela::initializeCoreLib();
        certs = std::make_unique<vela::test::TestCertificates>(dir.path());
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::CLIENT_USE, "", "", certs->caCertificate, Poco::Net::Context::VERIFY_RELAXED);
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
        dir.makeDirectory("www/box");
        if (vela::test::runProgram({"/usr/bin/openssl", "passwd", "-apr1", "p"}, dir.file("hash")) != 0) {
            throw std::runtime_error("openssl passwd failed");
        }
        writeTextFile(dir.file("htpasswd"), "u:" + readTextFile(dir.file("hash")));
        nginx = vela::test::startNginx(dir, *certs,
                                       "    location /auth/ { auth_basic \"box\"; auth_basic_user_file @DIR@/htpasswd;"
                                       " alias @DIR@/www/box/; }\n"
                                       "    location /moved/ { rewrite ^/moved/(.*)$ /box/$1 redirect; }\n");
    }
    ~NginxPeer() { Poco::Net::uninitializeSSL(); }

    void serve(const std::string& name, const std::string& content) const {
        writeTextFile(dir.file("www/box/" + name), content);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + path;
    }
    std::string secureUrl(const std::string& path) const {
        return "https://u:p@127.0.0.1:" + std::to_string(nginx->port(1)) + path;
    }

    vela::test::TestDirectory dir;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
};

class MediaDownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = new NginxPeer; }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        peer->serve("list.m3u", "a.mp3\n");
        peer->serve("a.mp3", "alpha");
        peer->serve("b c.mp3", "bravo");
    }

    std::unique_ptr<MediaDownloader> downloader(const std::string& url, std::shared_ptr<Storage> storage = {}) {
        return std::make_unique<MediaDownloader>(Poco::URI(url), work(), "__playlist.m3u", std::move(storage));
    }
    std::string work() const { return local.path() + "/box"; }

    static NginxPeer* peer;
    vela::test::TestDirectory local;
};

NginxPeer* MediaDownloaderTest::peer = nullptr;

TEST_F(MediaDownloaderTest, MirrorsThePlaylistOverHttpHttpsAndARedirect) {
    peer->serve("list.m3u", "#EXTM3U\r\n  a.mp3 \r\nb c.mp3\r\nx\r\n#EXTINF:1,b\r\na.mp3\r\n");
    for (const std::string& url :
         {peer->url("/box/list.m3u"), peer->secureUrl("/auth/list.m3u"), peer->url("/moved/list.m3u")}) {
        SCOPED_TRACE(url);
        fs::remove_all(work());
        auto box = downloader(url);
        ASSERT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
        EXPECT_EQ(box->getLastErrorText(), "");
        const auto contents = contentsOf(work());
        EXPECT_EQ(contents.size(), 3u);
        EXPECT_EQ(contents.at("a.mp3"), "alpha");
        EXPECT_EQ(contents.at("b c.mp3"), "bravo");
        EXPECT_NE(contents.at("__playlist.m3u").find("b c.mp3"), std::string::npos);
    }
}

// A file system holds names of up to 255 bytes: so does the mirror, also
// while a transfer runs.
TEST_F(MediaDownloaderTest, NamesUpToTheLongestTheFolderHoldsAreMirrored) {
    std::string playlist;
    std::map<std::string, std::string> expected;
    for (const std::size_t length : {253, 254, 255}) {
        const std::string name = std::string(length - 4, 'n') + ".mp3";
        const std::string content = "length " + std::to_string(length);
        peer->serve(name, content);
        playlist += name + "\n";
        expected[name] = content;
    }
    peer->serve("list.m3u", playlist);
    expected["__playlist.m3u"] = playlist;
    auto box = downloader(peer->url("/box/list.m3u"));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
        EXPECT_EQ(contentsOf(work()), expected);
    }
}

// Playlists saved by common editors begin with a UTF-8 byte order mark.
TEST_F(MediaDownloaderTest, AByteOrderMarkBeforeTheFirstLineIsNoPartOfIt) {
    const std::string mark = "\xEF\xBB\xBF";
    for (const char* after : {"a.mp3\nb c.mp3\n", "#EXTM3U\r\na.mp3\r\nb c.mp3\r\n", "  a.mp3\r\nb c.mp3"}) {
        const std::string playlist = mark + after;
        SCOPED_TRACE(playlist);
        fs::remove_all(work());
        peer->serve("list.m3u", playlist);
        auto box = downloader(peer->url("/box/list.m3u"));
        EXPECT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
        EXPECT_EQ(contentsOf(work()),
                  (std::map<std::string, std::string>{
                      {"__playlist.m3u", "a.mp3\nb c.mp3\n"}, {"a.mp3", "alpha"}, {"b c.mp3", "bravo"}}));
    }
}

TEST_F(MediaDownloaderTest, ALineTakenOutOfThePlaylistTakesItsFile) {
    peer->serve("list.m3u", "a.mp3\nb c.mp3\n");
    auto box = downloader(peer->url("/box/list.m3u"));
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK);
    writeTextFile(work() + "/stray", "x");
    peer->serve("list.m3u", "b c.mp3\n");
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK);
    EXPECT_EQ(contentsOf(work()).size(), 2u);
    EXPECT_TRUE(fs::exists(work() + "/b c.mp3"));
}

TEST_F(MediaDownloaderTest, RefusesAPlaylistNamingAnythingButAPlainFileOrOneOfTheMirrorsOwn) {
    peer->serve("list.m3u", "a.mp3\n");
    auto box = downloader(peer->url("/box/list.m3u"));
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK);
    const auto before = contentsOf(work());
    const std::string transfer = MediaDownloader::temporaryNameOf("a.mp3");
    const std::vector<std::string> refused = {
        "../x", "/etc/passwd", "a/b", "http://h/x", "..",
        // The mirror's own: its playlist, the playlist's temporary names, a transfer's.
        "__playlist.m3u", "____playlist.m3u", "__playlist.m3u.Ab3dE9", transfer, Poco::toUpper(transfer)};
    for (const std::string& bad : refused) {
        SCOPED_TRACE(bad);
        peer->serve("list.m3u", "a.mp3\n" + bad + "\n");
        EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
        EXPECT_EQ(box->getLastErrorText(), "playlist refused: invalid file name '" + bad + "'");
        EXPECT_EQ(contentsOf(work()), before);
    }
    EXPECT_FALSE(fs::exists(local.path() + "/x"));
}

// Only the mirror's own names are its own: other names beginning with "__"
// are mirrored, kept by every refresh, and played from the stored playlist,
// while the clean-up still takes what a broken transfer left.
TEST_F(MediaDownloaderTest, NamesBeginningWithTwoUnderscoresAreMirroredAndKept) {
    const std::string near = std::string("__") + std::string(39, 'a');
    const std::vector<std::string> names = {
        "__intro.mp3", "b c.mp3", "__", "__playlist.m3u.bak", near, MediaDownloader::temporaryNameOf("x") + ".mp3"};
    std::string playlist;
    std::map<std::string, std::string> expected;
    for (const std::string& name : names) {
        peer->serve(name, "content of " + name);
        playlist += name + "\n";
        expected[name] = "content of " + name;
    }
    expected["__playlist.m3u"] = playlist;
    peer->serve("list.m3u", playlist);
    auto box = downloader(peer->url("/box/list.m3u"));
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
    EXPECT_EQ(contentsOf(work()), expected);

    // Left-overs of a transfer and of the playlist's replacement go; the
    // mirrored files stay as they are (a changed one is not fetched again).
    for (const std::string& leftover : {MediaDownloader::temporaryNameOf("__intro.mp3"),
                                        std::string("____playlist.m3u"), std::string("__playlist.m3u.Qx7Zp2")}) {
        writeTextFile(work() + "/" + leftover, "partial");
    }
    peer->serve("__intro.mp3", "changed");
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
    EXPECT_EQ(contentsOf(work()), expected);

    std::set<std::string> played;
    vela::M3uPlaylistParser().parse(work() + "/__playlist.m3u")->forEach([&](const Poco::URI& entry) {
        played.insert(fs::path(entry.getPath()).filename().string());
    });
    EXPECT_EQ(played, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(MediaDownloaderTest, AFailedPlaylistDownloadIsAFailureThatKeepsTheFiles) {
    peer->serve("list.m3u", "a.mp3\n");
    auto box = downloader(peer->url("/box/list.m3u"));
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK);
    const auto before = contentsOf(work());
    fs::remove(peer->dir.file("www/box/list.m3u"));
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_EQ(box->getLastErrorText(), "playlist download failed with status 404");
    EXPECT_EQ(contentsOf(work()), before);
}

TEST_F(MediaDownloaderTest, AFileThatFailsIsNamedAndTheOthersStay) {
    peer->serve("list.m3u", "a.mp3\nmissing.mp3\nb c.mp3\n");
    auto box = downloader(peer->url("/box/list.m3u"));
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_EQ(box->getLastErrorText(), "missing.mp3: Download failed with status 404\n");
    EXPECT_TRUE(fs::exists(work() + "/a.mp3"));
    EXPECT_TRUE(fs::exists(work() + "/b c.mp3"));
}

// The error goes into a portal answer: however many listed names fail and
// however long a name is, it stays within 4 KiB of UTF-8, naming the first
// failures in their order and counting the rest.
TEST_F(MediaDownloaderTest, TheErrorNamesTheFirstFailuresAndCountsTheRestWithinFourKibibytes) {
    std::string missing;
    for (int i = 0; i < 500; ++i) {
        missing += "missing-" + std::to_string(1000 + i) + ".mp3\n";
    }
    std::string euros;
    for (int i = 0; i < 1400; ++i) {
        euros += "\xE2\x82\xAC";
    }
    // A name too long for the folder costs no request; its line is longer
    // than the whole text may be, and one, two or three bytes before the
    // sign move the cut through its character.
    const struct {
        std::string playlist;
        std::string start;
        std::size_t failures;
        std::size_t named; // at least
    } cases[] = {
        {missing, "missing-1000.mp3: Download failed with status 404\nmissing-1001.mp3: ", 500, 50},
        {euros + "\nmissing-1000.mp3\n", euros.substr(0, 30), 2, 1},
        {"x" + euros + "\nmissing-1000.mp3\n", "x" + euros.substr(0, 30), 2, 1},
        {"xx" + euros + "\nmissing-1000.mp3\n", "xx" + euros.substr(0, 30), 2, 1},
        {"/" + euros + "\n", "playlist refused: invalid file name '/" + euros.substr(0, 30), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        peer->serve("list.m3u", c.playlist);
        auto box = downloader(peer->url("/box/list.m3u"));
        EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
        const std::string error = box->getLastErrorText();
        EXPECT_LE(error.size(), 4096u);
        EXPECT_TRUE(vela::isUtf8(error)) << error;
        EXPECT_EQ(error.compare(0, c.start.size(), c.start), 0) << error;
        std::vector<std::string> lines;
        std::istringstream text(error);
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        std::size_t more = 0;
        const std::string summary = "more failures: ";
        if (!lines.empty() && lines.back().compare(0, summary.size(), summary) == 0) {
            more = std::stoul(lines.back().substr(summary.size()));
            lines.pop_back();
        }
        EXPECT_GE(lines.size(), c.named) << error;
        EXPECT_EQ(lines.size() + more, c.failures) << error;
    }
}

TEST_F(MediaDownloaderTest, ABigPlaylistIsRefusedAtOneMebibyte) {
    {
        std::ofstream big(peer->dir.file("www/box/big.m3u"), std::ios::binary);
        const std::string mebibyte(1024 * 1024, '#');
        for (int i = 0; i < 50; ++i) {
            big << mebibyte;
        }
    }
    // A first refresh sets up what every session shares (TLS, loggers).
    ASSERT_EQ(downloader(peer->url("/box/list.m3u"))->refresh(), vela::ReturnCode::OK);
    fs::remove_all(work());
    auto box = downloader(peer->url("/box/big.m3u"));
    malloc_trim(0);
    {
        std::ofstream clear("/proc/self/clear_refs");
        ASSERT_TRUE(clear << "5" << std::flush) << "the peak counts from here";
    }
    const long before = vela::test::currentResidentKiB();
    FinalNamePoller poller(work(), {});
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    const long peak = vela::test::residentHighWaterKiB();
    EXPECT_EQ(poller.finish(), "");
    EXPECT_EQ(box->getLastErrorText(), "playlist larger than 1 MiB");
    EXPECT_LE(poller.largestBytes(), MediaDownloader::MAX_PLAYLIST_BYTES);
    EXPECT_EQ(contentsOf(work()).size(), 0u);
    RecordProperty("residentGrowthKiB", std::to_string(peak - before));
    if (vela::test::kResidentBoundsHold) {
        EXPECT_LT(peak - before, 8 * 1024) << before << " KiB before, peak " << peak << " KiB";
    }
}

// A line just under the cap made of what the password masking stops at most
// often: refused, logged and reported in one pass over it, in the status as
// the server sent it, within the status's bound.
TEST_F(MediaDownloaderTest, ALineOfUrlMarksIsRefusedInOnePass) {
    auto box = downloader(peer->url("/box/list.m3u"));
    for (const std::string& unit : {std::string("://a"), std::string(":\\/\\/a")}) {
        SCOPED_TRACE(unit);
        std::string line;
        while (line.size() + unit.size() < MediaDownloader::MAX_PLAYLIST_BYTES) {
            line += unit;
        }
        peer->serve("list.m3u", line + "\n");
        EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
        const std::string error = box->getLastErrorText();
        const std::string head = "playlist refused: invalid file name '" + line.substr(0, 2000);
        EXPECT_EQ(error.compare(0, head.size(), head), 0) << error.substr(0, 200);
        EXPECT_LE(error.size(), 4096u);
    }
}

TEST_F(MediaDownloaderTest, AnHtmlPageIsNoPlaylist) {
    peer->serve("list.m3u", "a.mp3\n");
    auto box = downloader(peer->url("/box/list.m3u"));
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK);
    peer->serve("list.m3u", "<html>\n<body>\n<a href=\"/\">moved</a>\n</body>\n</html>\n");
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_TRUE(fs::exists(work() + "/a.mp3"));
}

TEST_F(MediaDownloaderTest, AFailedRefreshAfterARestartKeepsTheMirror) {
    peer->serve("list.m3u", "a.mp3\n");
    ASSERT_EQ(downloader(peer->url("/box/list.m3u"))->refresh(), vela::ReturnCode::OK);
    const auto before = contentsOf(work());
    // The server is gone: nothing answers on this port.
    const std::string dead = "http://127.0.0.1:" + std::to_string(vela::test::freePort()) + "/box/list.m3u";
    EXPECT_EQ(downloader(dead)->refresh(), vela::ReturnCode::E_IO);
    EXPECT_EQ(contentsOf(work()), before);
    // No stored playlist at all: the clean-up has nothing to go by.
    fs::remove(work() + "/__playlist.m3u");
    EXPECT_EQ(downloader(dead)->refresh(), vela::ReturnCode::E_IO);
    EXPECT_TRUE(fs::exists(work() + "/a.mp3"));
}

TEST_F(MediaDownloaderTest, NoSpaceAboveTheReserveFetchesNothing) {
    peer->serve("list.m3u", "a.mp3\n");
    const std::uint64_t available = fs::space(local.path()).available;
    auto box = downloader(peer->url("/box/list.m3u"),
                          std::make_shared<Storage>(Storage{local.path(), available + (1ull << 30)}));
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_EQ(box->getLastErrorText(), "Cannot download file - No space available!");
    EXPECT_FALSE(fs::exists(work() + "/a.mp3"));
}

// A URL whose control characters would be sent as written is refused before
// anything is sent; encoded text goes out as written, a blank as %20.
TEST_F(MediaDownloaderTest, RefusesControlCharactersAndSendsEncodedTextAsWritten) {
    vela::test::TestDirectory peerDir;
    writeTextFile(peerDir.file("routes.json"),
                  R"({"/box/list.m3u": {"body": ""}, "/my%20box/list.m3u": {"body": ""}})");
    const auto server = vela::test::startRoutesServer(peerDir);
    const std::string port = std::to_string(server->port());
    const struct {
        const char* what;
        std::string authority;   // before the port
        std::string rest;        // after the port
        const char* requestLine; // null: refused, nothing may arrive
    } cases[] = {
        {"CR LF in the query", "127.0.0.1", "/box/list.m3u?a=1\r\nX-Injected: t4\r\nX-Pad: x", nullptr},
        {"CR LF and a version in the query", "127.0.0.1", "/box/list.m3u?a=1 HTTP/1.0\r\nX-Injected: t4", nullptr},
        {"CR LF in the user info", "u\r\nX-Injected: t4@127.0.0.1", "/box/list.m3u", nullptr},
        {"CR LF in the host", "127.0.0.1\r\nX-Injected", "/box/list.m3u", nullptr},
        {"a tab in the query", "127.0.0.1", "/box/list.m3u?a\tb", nullptr},
        {"a NUL in the query", "127.0.0.1", std::string("/box/list.m3u?a\0b", 17), nullptr},
        {"an encoded CR LF in the query", "127.0.0.1", "/box/list.m3u?a=%0D%0AX-Injected:%20t4",
         "GET /box/list.m3u?a=%0D%0AX-Injected:%20t4 HTTP/1.1\r\n"},
        {"a blank in the path", "127.0.0.1", "/my box/list.m3u", "GET /my%20box/list.m3u HTTP/1.1\r\n"},
        {"a blank in the query", "127.0.0.1", "/box/list.m3u?a=1 2", "GET /box/list.m3u?a=1%202 HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work());
        writeTextFile(peerDir.file("requests.log"), "");
        const std::string url = "http://" + c.authority + ":" + port + c.rest;
        if (c.requestLine == nullptr) {
            EXPECT_THROW(downloader(url), vela::InvalidArgumentsException);
            EXPECT_TRUE(vela::test::routesRawRequests(peerDir).empty());
            continue;
        }
        auto box = downloader(url);
        EXPECT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
        const std::vector<std::string> heads = vela::test::routesRawRequests(peerDir);
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads.front().substr(0, heads.front().find('\n') + 1), c.requestLine);
        EXPECT_EQ(heads.front().find("\nX-Injected"), std::string::npos) << heads.front();
    }
}

// The box's URL is the portal's text, any bytes and any length: the lines
// that name it quote it as UTF-8, cut at 2 KiB.
TEST_F(MediaDownloaderTest, LogLinesQuoteTheUrl) {
    const std::string url = peer->url("/box/list.m3u?n=") + std::string(2100, '\xE9');
    vela::test::LogCapture log;
    auto box = downloader(url);
    ASSERT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
    int lines = 0;
    for (const std::string& text : log.texts("downloader")) {
        EXPECT_TRUE(vela::isUtf8(text)) << text;
        if (text.rfind("Will try to download playlist. Using url: ", 0) == 0) {
            ++lines;
            EXPECT_NE(text.find(peer->url("/box/list.m3u?n=\xC3\xA9\xC3\xA9")), std::string::npos) << text;
            EXPECT_NE(text.find("\xE2\x80\xA6(" + std::to_string(url.size()) + " bytes)"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(lines, 1) << log.dump();
}

/// The routes peer with a playlist "list.m3u" naming `file`, answered by `route`.
struct RoutesPeer {
    RoutesPeer(const std::string& file, const std::string& route) {
        writeTextFile(dir.file("routes.json"), "{\"/list.m3u\": {\"body\": \"ok.mp3\\n" + file +
                                                   "\\n\"}, \"/ok.mp3\": {\"body\": \"fine\"}, \"/" + file +
                                                   "\": " + route + "}");
        server = vela::test::startRoutesServer(dir);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/list.m3u"; }

    vela::test::TestDirectory dir;
    std::unique_ptr<vela::test::PeerProcess> server;
};

TEST_F(MediaDownloaderTest, ACutBodyNeverReachesItsFinalName) {
    for (const std::string route : {R"({"body": "partial", "cut": "length", "hold": 0.3})",
                                    R"({"body": "partial", "cut": "chunked", "hold": 0.3})"}) {
        SCOPED_TRACE(route);
        fs::remove_all(work());
        RoutesPeer routes("cut.mp3", route);
        auto box = downloader(routes.url());
        FinalNamePoller poller(work(), {{"__playlist.m3u", "ok.mp3\ncut.mp3\n"}, {"ok.mp3", "fine"}});
        EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
        EXPECT_EQ(poller.finish(), "");
        EXPECT_GT(poller.polls(), 0);
        EXPECT_EQ(box->getLastErrorText(), "cut.mp3: incomplete download\n");
        const auto contents = contentsOf(work());
        EXPECT_EQ(contents.size(), 2u) << "only the playlist and ok.mp3";
        EXPECT_EQ(contents.count("ok.mp3"), 1u);
        EXPECT_TRUE(temporaryEntries(work()).empty());
    }
}

TEST_F(MediaDownloaderTest, AFileStopsAtTheRoomAboveTheReserve) {
    RoutesPeer routes("endless.mp3", R"({"endless": "bytes"})");
    const std::uint64_t available = fs::space(local.path()).available;
    auto box = downloader(routes.url(), std::make_shared<Storage>(Storage{local.path(), available - 4 * 1024 * 1024}));
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_EQ(box->getLastErrorText(), "endless.mp3: incomplete download\n");
    EXPECT_EQ(contentsOf(work()).size(), 2u);
}

// A discard (the shutdown's, or a removed instance's) ends a transfer at
// once, whether its body trickles, stops or never starts.
TEST_F(MediaDownloaderTest, DiscardEndsATransferAtOnce) {
    for (const std::string route : {R"({"trickle": true})", R"({"stall": "after"})", R"({"stall": "before"})"}) {
        SCOPED_TRACE(route);
        vela::test::LogCapture log;
        fs::remove_all(work());
        RoutesPeer routes("slow.mp3", route);
        auto box = downloader(routes.url());
        std::chrono::steady_clock::time_point discardedAt;
        std::thread discarder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            discardedAt = std::chrono::steady_clock::now();
            box->discard();
        });
        const vela::ReturnCode result = box->refresh();
        discarder.join();
        EXPECT_LT(std::chrono::steady_clock::now() - discardedAt, std::chrono::seconds(1));
        EXPECT_EQ(result, vela::ReturnCode::OK) << box->getLastErrorText();
        EXPECT_TRUE(log.contains("Will discard download: http://127.0.0.1:")) << log.dump();
        EXPECT_FALSE(fs::exists(work() + "/slow.mp3"));
        EXPECT_TRUE(temporaryEntries(work()).empty());
    }
}

class MediaDownloaderFtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.makeDirectory("root/box");
        writeTextFile(root + "/list.m3u", "a.mp3\ncut.mp3\nb.mp3\n");
        writeTextFile(root + "/a.mp3", "alpha");
        writeTextFile(root + "/b.mp3", std::string(40000, 'b'));
        writeTextFile(root + "/cut.mp3", std::string(100000, 'c'));
        // At 16 KiB/s the cut comes a second into its transfer, b.mp3 takes two and a half.
        server = sonarc::test::startFtpServer(dir.path(), dir.path() + "/root", "ftpuser", "ftppass", 20000, 16384);
    }
    std::string url(const std::string& credentials, const std::string& host = "127.0.0.1") const {
        return "ftp://" + credentials + "@" + host + ":" + std::to_string(server->port()) + "/box/list.m3u";
    }
    std::unique_ptr<MediaDownloader> downloader(const std::string& url) const {
        return std::make_unique<MediaDownloader>(Poco::URI(url), dir.path() + "/work", "__playlist.m3u", nullptr);
    }

    vela::test::TestDirectory dir;
    std::string root;
    std::unique_ptr<vela::test::PeerProcess> server;
};

TEST_F(MediaDownloaderFtpTest, MirrorsFromTheFirstAddressThatAnswers) {
    vela::test::LogCapture log;
    auto box = downloader(url("ftpuser:ftppass", "ftp.example"));
    box->setResolver([](const std::string& host) {
        EXPECT_EQ(host, "ftp.example");
        return std::vector<Poco::Net::IPAddress>{Poco::Net::IPAddress("127.0.0.2"), Poco::Net::IPAddress("127.0.0.1")};
    });
    FinalNamePoller poller(dir.path() + "/work", {{"__playlist.m3u", readTextFile(root + "/list.m3u")},
                                                  {"a.mp3", "alpha"},
                                                  {"b.mp3", readTextFile(root + "/b.mp3")}});
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_EQ(poller.finish(), "") << "cut.mp3 is dropped after 20000 bytes";
    EXPECT_GT(poller.polls(), 0);
    EXPECT_TRUE(temporaryEntries(dir.path() + "/work").empty());
    EXPECT_TRUE(log.contains("trying FTP download from 127.0.0.2 ...")) << log.dump();
    EXPECT_NE(box->getLastErrorText().find("426"), std::string::npos) << box->getLastErrorText();
    const auto contents = contentsOf(dir.path() + "/work");
    EXPECT_EQ(contents.size(), 3u) << "the playlist, a.mp3 and b.mp3; cut.mp3 dropped";
    EXPECT_EQ(contents.at("a.mp3"), "alpha");
    EXPECT_EQ(contents.at("b.mp3"), readTextFile(root + "/b.mp3"));
}

TEST_F(MediaDownloaderFtpTest, ARefusedLoginOrAMissingFileFails) {
    auto refused = downloader(url("ftpuser:wrong"));
    EXPECT_EQ(refused->refresh(), vela::ReturnCode::E_IO);
    EXPECT_NE(refused->getLastErrorText().find("530"), std::string::npos) << refused->getLastErrorText();

    writeTextFile(root + "/list.m3u", "a.mp3\nnope.mp3\n");
    auto box = downloader(url("ftpuser:ftppass"));
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    EXPECT_NE(box->getLastErrorText().find("550"), std::string::npos) << box->getLastErrorText();
    EXPECT_TRUE(fs::exists(dir.path() + "/work/a.mp3"));
    EXPECT_FALSE(fs::exists(dir.path() + "/work/" + MediaDownloader::temporaryNameOf("nope.mp3")));
}

TEST_F(MediaDownloaderFtpTest, ANameThatCannotBeAFileIsNamedAndTheNextIsFetched) {
    const std::string tooLong = std::string(300, 'n') + ".mp3";
    writeTextFile(root + "/list.m3u", tooLong + "\n  \ntaken.mp3\na.mp3\n");
    writeTextFile(root + "/taken.mp3", "taken");
    fs::create_directories(dir.path() + "/work/" + MediaDownloader::temporaryNameOf("taken.mp3") + "/x");
    auto box = downloader(url("ftpuser:ftppass"));
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    const std::string error = box->getLastErrorText();
    EXPECT_NE(error.find(tooLong + ": cannot create"), std::string::npos) << error;
    EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
    EXPECT_NE(error.find("taken.mp3: cannot create"), std::string::npos) << error;
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    EXPECT_EQ(readTextFile(dir.path() + "/work/a.mp3"), "alpha");
}

// FTP sends the path decoded and the user info as written, in commands that
// a CR LF would end: a control character, even percent-encoded in the path,
// is refused before any connection. A blank is sent as it is.
TEST_F(MediaDownloaderFtpTest, RefusesControlCharactersBeforeConnecting) {
    const std::string authority = "127.0.0.1:" + std::to_string(server->port());
    const std::string refused[] = {
        "ftp://ftpuser:ftppass@" + authority + "/box\r\nDELE a.mp3\r\n/list.m3u",
        "ftp://ftpuser:ftppass@" + authority + "/box%0D%0ADELE%20a.mp3%0D%0A/list.m3u",
        "ftp://ftpuser\r\nDELE a.mp3:ftppass@" + authority + "/box/list.m3u",
        "ftp://ftpuser:ftppass@" + authority + "/box/list\t.m3u",
        "ftp://ftpuser:ftppass@" + authority + std::string("/box/list\0.m3u", 14),
    };
    // The server logs its start once it listens already.
    ASSERT_TRUE(vela::test::eventually([&] { return server->log().find("starting FTP server") != std::string::npos; },
                                       std::chrono::seconds(10)));
    const std::string logBefore = server->log();
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_THROW(downloader(url), vela::InvalidArgumentsException);
    }
    EXPECT_EQ(server->log(), logBefore) << "no connection";

    dir.makeDirectory("root/my box");
    writeTextFile(dir.path() + "/root/my box/list.m3u", "a.mp3\n");
    writeTextFile(dir.path() + "/root/my box/a.mp3", "alpha");
    for (const char* path : {"/my box/list.m3u", "/my%20box/list.m3u"}) {
        SCOPED_TRACE(path);
        fs::remove_all(dir.path() + "/work");
        auto box = downloader("ftp://ftpuser:ftppass@" + authority + std::string(path));
        EXPECT_EQ(box->refresh(), vela::ReturnCode::OK) << box->getLastErrorText();
        EXPECT_EQ(readTextFile(dir.path() + "/work/a.mp3"), "alpha");
    }
}

// A server that never greets costs the session's time-out, not the FTP
// library's longer default: SIGTERM must not wait out more.
TEST_F(MediaDownloaderFtpTest, ASilentServerFailsWithinTheSessionTimeOut) {
    const auto silent = vela::test::startFaultyHttpServer(dir, "silent");
    auto box = downloader("ftp://ftpuser:ftppass@127.0.0.1:" + std::to_string(silent->port()) + "/box/list.m3u");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(box->refresh(), vela::ReturnCode::E_IO);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(elapsed.count(), (MediaDownloader::SESSION_TIMEOUT + std::chrono::seconds(3)).count());
    EXPECT_NE(box->getLastErrorText().find("Timeout"), std::string::npos) << box->getLastErrorText();
}

/// A refresh on a thread of its own, started at construction.
class BackgroundRefresh {
public:
    explicit BackgroundRefresh(const std::shared_ptr<MediaDownloader>& box)
        : done(std::make_shared<std::promise<vela::ReturnCode>>()),
          result(done->get_future()),
          thread([box, done = done] { done->set_value(box->refresh()); }) {}
    ~BackgroundRefresh() { finish(std::chrono::seconds(0)); }

    /// Its result, or nothing when it did not end within `bound`: the thread
    /// is then left to its hang, with the downloader.
    std::optional<vela::ReturnCode> finish(std::chrono::seconds bound) {
        if (!thread.joinable()) {
            return std::nullopt;
        }
        if (result.wait_for(bound) != std::future_status::ready) {
            thread.detach();
            return std::nullopt;
        }
        thread.join();
        return result.get();
    }

private:
    std::shared_ptr<std::promise<vela::ReturnCode>> done;
    std::future<vela::ReturnCode> result;
    std::thread thread;
};

/// A folder served by faulty_ftp.py: "list.m3u" naming "a.mp3".
class FaultyFtpPeer {
public:
    FaultyFtpPeer(const std::string& fault, const std::string& step) {
        dir.makeDirectory("root");
        writeTextFile(dir.file("root/list.m3u"), "a.mp3\n");
        writeTextFile(dir.file("root/a.mp3"), "alpha");
        server = sonarc::test::startFaultyFtpServer(dir.path(), fault, step, dir.file("root"));
    }
    std::shared_ptr<MediaDownloader> downloader() const {
        const std::string url = "ftp://u:p@127.0.0.1:" + std::to_string(server->port()) + "/box/list.m3u";
        return std::make_shared<MediaDownloader>(Poco::URI(url), dir.file("work"), "__playlist.m3u", nullptr);
    }
    std::string log() const { return server->log(); }

    vela::test::TestDirectory dir;
    std::unique_ptr<vela::test::PeerProcess> server;
};

// A reply that the end of the stream cuts, that never ends (line after line,
// or in one line) or that trickles a byte a second ends the refresh with a
// clear error at whatever step of the dialog it comes, in bounded time and
// memory. A faulty goodbye after the files are in costs nothing.
TEST(MediaDownloaderFtpFaultTest, AFaultyReplyEndsTheRefreshWithItsReason) {
    const struct {
        const char* step;
        const char* fault;
        bool ok;
        const char* text;
    } cases[] = {
        {"greeting", "cut", false, "FTP greeting: the server closed the connection in the middle of a reply"},
        {"greeting", "endless", false, "FTP greeting: reply of more than 1000 lines"},
        {"greeting", "longline", false, "FTP greeting: reply longer than 64 KiB"},
        {"greeting", "trickle", false, "FTP greeting: Timeout, no complete reply within 2 s"},
        {"USER", "endless", false, "FTP USER: reply of more than 1000 lines"},
        {"PASS", "cut", false, "FTP PASS: the server closed the connection"},
        {"TYPE", "trickle", false, "FTP TYPE: Timeout"},
        {"CWD", "longline", false, "FTP CWD: reply longer than 64 KiB"},
        {"EPSV", "cut", false, "FTP EPSV: the server closed the connection"},
        {"RETR", "endless", false, "FTP RETR: reply of more than 1000 lines"},
        {"done", "cut", false, "FTP RETR: the server closed the connection"},
        {"done", "trickle", false, "FTP RETR: Timeout"},
        {"QUIT", "cut", true, ""},
        {"QUIT", "endless", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.fault);
        FaultyFtpPeer peer(c.fault, c.step);
        const std::shared_ptr<MediaDownloader> box = peer.downloader();
        box->setFtpTimes(std::chrono::seconds(2), std::chrono::seconds(60));
        const long peakBefore = vela::test::peakResidentKiB();
        const std::optional<vela::ReturnCode> result = BackgroundRefresh(box).finish(std::chrono::seconds(10));
        if (!result) {
            ADD_FAILURE() << "the refresh hangs\n" << peer.log();
            continue;
        }
        EXPECT_EQ(result->ok, c.ok) << box->getLastErrorText();
        EXPECT_NE(box->getLastErrorText().find(c.text), std::string::npos) << box->getLastErrorText();
        EXPECT_NE(peer.log().find(std::string("fault ") + c.fault + " at " + c.step), std::string::npos) << peer.log();
        EXPECT_EQ(fs::exists(peer.dir.file("work/a.mp3")), c.ok);
        if (vela::test::kResidentBoundsHold) {
            EXPECT_LT(vela::test::peakResidentKiB() - peakBefore, 16 * 1024);
        }
    }
}

// Data that trickles without end, each byte well within the step's time-out,
// is ended by the deadline of the refresh's work on the server.
TEST(MediaDownloaderFtpFaultTest, TheDeadlineEndsATrickleOfData) {
    FaultyFtpPeer peer("trickle", "data");
    const std::shared_ptr<MediaDownloader> box = peer.downloader();
    box->setFtpTimes(std::chrono::seconds(3), std::chrono::seconds(4));
    const auto start = std::chrono::steady_clock::now();
    const std::optional<vela::ReturnCode> result = BackgroundRefresh(box).finish(std::chrono::seconds(15));
    ASSERT_TRUE(result.has_value()) << "the refresh hangs\n" << peer.log();
    EXPECT_EQ(*result, vela::ReturnCode::E_IO);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_NE(box->getLastErrorText().find("FTP RETR data: the deadline for the FTP work passed"), std::string::npos)
        << box->getLastErrorText();
    EXPECT_TRUE(temporaryEntries(peer.dir.file("work")).empty());
}

// A discard (the shutdown's, or a removed instance's) ends a trickled reply
// or trickled data at once, and the refresh with it.
TEST(MediaDownloaderFtpFaultTest, ADiscardEndsATrickleAtOnce) {
    for (const char* step : {"greeting", "data"}) {
        SCOPED_TRACE(step);
        vela::test::LogCapture log;
        FaultyFtpPeer peer("trickle", step);
        const std::shared_ptr<MediaDownloader> box = peer.downloader();
        BackgroundRefresh refresh(box);
        ASSERT_TRUE(vela::test::eventually(
            [&] { return peer.log().find(std::string("fault trickle at ") + step) != std::string::npos; },
            std::chrono::seconds(10)))
            << peer.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto discarded = std::chrono::steady_clock::now();
        box->discard();
        const std::optional<vela::ReturnCode> result = refresh.finish(std::chrono::seconds(10));
        if (!result) {
            ADD_FAILURE() << "the refresh hangs";
            continue;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - discarded, std::chrono::seconds(1));
        EXPECT_EQ(*result, vela::ReturnCode::OK) << box->getLastErrorText();
        EXPECT_TRUE(log.contains("Will discard download: ftp://127.0.0.1:")) << log.dump();
        EXPECT_TRUE(temporaryEntries(peer.dir.file("work")).empty());
    }
}

TEST(NameResolverTest, AnswersLiteralsAndNamesAndEmptyForTheUnknown) {
    vela::test::LogCapture log;
    const struct {
        std::string host;
        std::string first;
    } cases[] = {{"192.0.2.7", "192.0.2.7"}, {"::1", "::1"}, {"localhost", ""}, {"no-such-host.invalid", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        vela::NameLookup lookup;
        const std::vector<Poco::Net::IPAddress> addresses =
            NameResolver::resolve(c.host, lookup, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (c.host == "no-such-host.invalid") {
            EXPECT_TRUE(addresses.empty());
            EXPECT_TRUE(log.contains("failed to resolve 'no-such-host.invalid': code="));
        } else if (c.host == "localhost") {
            ASSERT_FALSE(addresses.empty());
            EXPECT_TRUE(addresses.front().isLoopback());
        } else {
            ASSERT_EQ(addresses.size(), 1u);
            EXPECT_EQ(addresses.front().toString(), c.first);
        }
    }
}

} // namespace
