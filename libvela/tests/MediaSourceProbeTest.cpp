// ctest-labels: threads
// ctest-batch
#include "MediaSourceProbe.h"

#include "CannedResponder.h"
#include "Exception.h"
#include "LibraryInit.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using vela::test::TestDirectory;
using vela::test::writeTextFile;

// Checks how a URI becomes a source type and a playlist, for RTP, HTTP, folders, playlist files
// and plain files. A probe is constructed from a URI, and refresh then brings its online state and
// playlist up to date; the tests compare both before and after that call. HTTP cases talk to local
// responders with fixed answers, file cases to a temporary directory. The helper turns a playlist
// into URI strings in its own order, so one comparison covers content and order.
std::vector<std::string> entryTexts(const vela::Playlist& playlist) {
    std::vector<std::string> texts;
    playlist.forEach([&texts](const Poco::URI& uri) { texts.push_back(uri.toString()); });
    return texts;
}

// A known content type wins over the path: x.m3u sent as audio/mpeg is STREAM. Otherwise the end
// of the path decides, with letter case and without the query: list.m3u?x=1 is M3U, but
// stream?f=x.m3u has the path /stream and is STREAM. No dot is needed, as xm3u shows, and m3u8 and
// plsx count like m3u and pls.
TEST(GuessSourceTypeTest, ContentTypeFirstThenTheEndOfThePath) {
    const struct {
        const char* uri;
        const char* contentType;
        vela::SourceType expected;
    } cases[] = {
        {"http://h/live", "audio/mpegurl", vela::M3U},
        {"http://h/live", "application/mpegurl", vela::M3U},
        {"http://h/live", "application/x-mpegurl", vela::M3U},
        {"http://h/live", "audio/x-mpegurl", vela::M3U},
        {"http://h/live", "application/vnd.apple.mpegurl", vela::M3U},
        {"http://h/live", "application/vnd.apple.mpegurl.audio", vela::M3U},
        {"http://h/live", "audio/x-scpls", vela::PLS},
        {"http://h/live", "application/pls+xml", vela::PLS},
        {"http://h/x.m3u", "audio/mpeg", vela::STREAM},
        {"http://h/x.pls", "audio/mp4", vela::STREAM},
        {"http://h/x.m3u", "audio/ogg", vela::STREAM},
        {"http://h/x.m3u", "audio/vorbis", vela::STREAM},
        {"http://h/x.m3u", "audio/aac", vela::STREAM},
        {"http://h/x.m3u", "audio/opus", vela::STREAM},
        {"http://h/x.m3u", "audio/vnd.wav", vela::STREAM},
        // A parameter, other letter case or an unknown type: the path decides.
        {"http://h/live", "audio/mpeg; charset=x", vela::STREAM},
        {"http://h/x.m3u", "audio/mpeg; charset=x", vela::M3U},
        {"http://h/x.pls", "AUDIO/MPEG", vela::PLS},
        {"http://h/x.m3u", "text/html", vela::M3U},
        {"http://h/list.m3u8", "", vela::M3U},
        {"http://h/xm3u", "", vela::M3U},
        {"http://h/a.plsx", "", vela::PLS},
        {"http://h/a.pls", "", vela::PLS},
        {"http://h/a.PLS", "", vela::STREAM},
        {"http://h/a.M3U", "", vela::STREAM},
        {"http://h/x", "", vela::STREAM},
        {"http://h/list.m3u?x=1", "", vela::M3U},
        {"http://h/stream?f=x.m3u", "", vela::STREAM},
        {"", "", vela::STREAM},
        {"m3u", "", vela::M3U},
        {"pls", "", vela::PLS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " / " + c.contentType);
        EXPECT_EQ(vela::guessSourceType(Poco::URI(c.uri), c.contentType), c.expected);
    }
}

TEST(MediaSourceProbeTest, SchemesChooseTheProbe) {
    EXPECT_THROW(
        {
            try {
                // The scheme is checked in the constructor, so no probe object exists for an
                // unsupported one.
                vela::MediaSourceProbe probe(Poco::URI("ftp://h/x.mp3"));
            } catch (const vela::UnsupportedException& e) {
                EXPECT_STREQ(e.what(), "Unsupported protocol - 'ftp'");
                // Rethrown so that EXPECT_THROW still sees the exception; the inner catch is there
                // only to check its text.
                throw;
            }
        },
        vela::UnsupportedException);

    vela::MediaSourceProbe rtp(Poco::URI("rtp://239.0.0.1:5004"));
    // Unlike the HTTP and file probes, an RTP probe is online without a refresh, and its playlist
    // is the URI itself.
    EXPECT_TRUE(rtp.isOnline());
    EXPECT_EQ(entryTexts(rtp.getPlaylist()), std::vector<std::string>{"rtp://239.0.0.1:5004"});
    ASSERT_EQ(rtp.getResources().size(), 1u);
    // A number where the playlist file test passes a map of strings: for RTP the option must
    // neither throw nor take the probe offline.
    rtp.setOptions({{"headers", 1}});
    rtp.refresh();
    EXPECT_TRUE(rtp.isOnline());

    // "HTTP" in capitals makes an HTTP probe: offline until a refresh finds it.
    vela::initializeCoreLib();
    vela::test::CannedResponder server("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 0\r\n\r\n");
    const std::string url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/live";
    vela::MediaSourceProbe http{Poco::URI(url)};
    EXPECT_FALSE(http.isOnline());
    EXPECT_TRUE(http.getPlaylist().empty());
    http.refresh();
    EXPECT_TRUE(http.isOnline());
    // The audio/mpeg answer marks a stream, so the URL becomes the single entry although the body
    // is empty.
    EXPECT_EQ(http.getPlaylist().size(), 1);
}

// Stations name themselves in UTF-8 or Latin-1; such a head is an answer
// like any other, and a Location with such bytes is followed encoded.
TEST(MediaSourceProbeTest, HttpHeadsWithBytesPastAscii) {
    vela::initializeCoreLib();
    const struct {
        const char* name;
        std::string text;
        const char* encoded; ///< the text in a request target
    } texts[] = {
        {"ASCII", "Cafe Creme", "Cafe%20Creme"},
        {"UTF-8", "Caf\xC3\xA9 Cr\xC3\xA8me", "Caf%C3%A9%20Cr%C3%A8me"},
        {"Latin-1", "Caf\xE9 Cr\xE8me", "Caf%E9%20Cr%E8me"},
        {"0xFF", "y\xFF", "y%FF"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        // The text appears once as a header value and once as the reason in an ICY status line, so
        // each of the four texts is tried with both heads.
        for (const std::string& head : {"HTTP/1.1 200 OK\r\nicy-name: " + t.text, "ICY 200 " + t.text}) {
            vela::test::CannedResponder station(head + "\r\nContent-Type: audio/mpeg\r\nContent-Length: 0\r\n\r\n");
            const std::string url = "http://127.0.0.1:" + std::to_string(station.port()) + "/live";
            vela::MediaSourceProbe probe{Poco::URI(url)};
            probe.refresh();
            EXPECT_TRUE(probe.isOnline()) << head;
            EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{url});
        }

        // The body is 11 bytes, ten for the URL and one for the line feed, matching
        // Content-Length. This responder comes first because the redirect needs its port.
        vela::test::CannedResponder list(
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpegurl\r\nContent-Length: 11\r\n\r\nhttp://a/1\n");
        // The Location carries the raw bytes and the space unencoded.
        vela::test::CannedResponder moved(
            "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(list.port()) + "/" + t.text +
            ".m3u\r\nContent-Length: 0\r\n\r\n");
        vela::MediaSourceProbe probe{Poco::URI("http://127.0.0.1:" + std::to_string(moved.port()) + "/list.m3u")};
        probe.refresh();
        EXPECT_TRUE(probe.isOnline());
        EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"http://a/1"});
        const std::vector<std::string> requests = list.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Compares the request line up to its carriage return. Bytes are escaped as they stand,
        // without conversion to UTF-8: the Latin-1 text gives GET /Caf%E9%20Cr%E8me.m3u, the UTF-8
        // one has %C3%A9 in the same place.
        EXPECT_EQ(requests[0].substr(0, requests[0].find('\r')), std::string("GET /") + t.encoded + ".m3u HTTP/1.1");
    }
}

TEST(MediaSourceProbeTest, LocalFolderAndPlaylistFiles) {
    TestDirectory dir;
    dir.makeDirectory("music");
    writeTextFile(dir.file("music/a.mp3"), "x");
    // Expected in no playlist below: a folder yields a.mp3 but not this file, though both hold the
    // same single byte.
    writeTextFile(dir.file("music/b.txt"), "x");
    // The relative entry has to be resolved against the folder of the playlist; the absolute URL
    // stays as it is.
    writeTextFile(dir.file("list.m3u"), "music/a.mp3\nhttp://h/s\n");
    writeTextFile(dir.file("list.m3u8"), "music/a.mp3\n");
    writeTextFile(dir.file("list.pls"), "File1=music/a.mp3\n");
    writeTextFile(dir.file("list.M3U"), "music/a.mp3\n");
    const std::string a = "file://" + dir.file("music/a.mp3");

    const struct {
        std::string uri;
        std::vector<std::string> before; // playlist before the first refresh
        std::vector<std::string> after;
    } cases[] = {
        {dir.file("music"), {}, {a}},
        {"file://" + dir.file("music"), {}, {a}},
        {dir.file("list.m3u"), {}, {a, "http://h/s"}},
        {dir.file("list.m3u8"), {}, {a}},
        {dir.file("list.pls"), {}, {a}},
        // The extension test counts letter case: a plain file.
        {dir.file("list.M3U"), {"file://" + dir.file("list.M3U")}, {"file://" + dir.file("list.M3U")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        vela::MediaSourceProbe probe{Poco::URI(c.uri)};
        // Even an existing file counts as offline until the first refresh.
        EXPECT_FALSE(probe.isOnline());
        EXPECT_EQ(entryTexts(probe.getPlaylist()), c.before);
        probe.refresh();
        EXPECT_TRUE(probe.isOnline());
        EXPECT_EQ(entryTexts(probe.getPlaylist()), c.after);
        // One resource for each playlist entry, so the list.m3u case has two.
        EXPECT_EQ(probe.getResources().size(), c.after.size());
    }
    // A path missing from the start throws in the constructor, while a file that vanishes later
    // only takes the probe offline.
    EXPECT_THROW(vela::MediaSourceProbe(Poco::URI(dir.file("missing.m3u"))), Poco::FileNotFoundException);
}

TEST(MediaSourceProbeTest, PlainFileThatDisappearsAndComesBack) {
    TestDirectory dir;
    // The percent sign and the space need escaping. Building the URI from a Poco::Path does that;
    // parsed as URI text, the percent sign would start a malformed escape.
    const std::string path = dir.file("100% Hits.mp3");
    writeTextFile(path, "x");
    vela::MediaSourceProbe probe{Poco::URI(Poco::Path(path))};
    const std::vector<std::string> itself = {Poco::URI(Poco::Path(path)).toString()};
    probe.refresh();
    EXPECT_TRUE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), itself);

    Poco::File(path).remove();
    // The refresh must report the loss through the state, not by an exception, and must empty the
    // playlist.
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    EXPECT_TRUE(probe.getPlaylist().empty());

    writeTextFile(path, "x");
    // The same probe recovers, so the failed refresh must not have discarded the path.
    probe.refresh();
    EXPECT_TRUE(probe.isOnline());
    EXPECT_EQ(entryTexts(probe.getPlaylist()), itself);
}

TEST(MediaSourceProbeTest, PlaylistFileThatDisappears) {
    TestDirectory dir;
    writeTextFile(dir.file("list.m3u"), "http://h/1\n");
    vela::MediaSourceProbe probe{Poco::URI(dir.file("list.m3u"))};
    // Request headers have no use for a local file; setting them must not disturb reading it.
    probe.setOptions({{"headers", std::map<std::string, std::string>{{"User-Agent", "x"}}}});
    probe.refresh();
    EXPECT_EQ(entryTexts(probe.getPlaylist()), std::vector<std::string>{"http://h/1"});
    Poco::File(dir.file("list.m3u")).remove();
    probe.refresh();
    EXPECT_FALSE(probe.isOnline());
    // The entry points to another host, yet it goes away with the file that listed it.
    EXPECT_TRUE(probe.getPlaylist().empty());
}

} // namespace
