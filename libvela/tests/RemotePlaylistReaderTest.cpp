// ctest-labels: portable
#include "RemotePlaylistReader.h"

#include "DirectoryScanner.h"
#include "LogCapture.h"
#include "M3uPlaylistParser.h"
#include "PeerProcess.h"
#include "PlsPlaylistParser.h"
#include "TestDirectory.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using vela::test::LogCapture;

std::vector<std::string> entryTexts(const vela::Playlist& playlist) {
    std::vector<std::string> texts;
    playlist.forEach([&texts](const Poco::URI& uri) { texts.push_back(uri.toString()); });
    return texts;
}

Poco::Logger& probeLogger() {
    return Poco::Logger::get("remote-test");
}

std::vector<std::string> readBody(vela::PlaylistParser& parser, const std::string& body, const std::string& base) {
    std::istringstream in(body);
    return entryTexts(*vela::RemotePlaylistReader::read(in, parser, Poco::URI(base), probeLogger()));
}

struct EntryCase {
    const char* entry;
    const char* expected; // nullptr: dropped as a local entry
};

// Entries of a playlist fetched from http://host/dir/list: what each becomes.
const EntryCase kRemoteEntries[] = {
    {"http://other:8000/x.mp3", "http://other:8000/x.mp3"},
    {"https://secure/y.aac", "https://secure/y.aac"},
    {"rtp://239.0.0.1:5004", "rtp://239.0.0.1:5004"},
    {"file:///music/e.mp3", nullptr},
    {"FILE:///music/e.mp3", nullptr},
    {"/music/e.mp3", "http://host/music/e.mp3"},
    {"/a/../b.mp3?x=1", "http://host/b.mp3?x=1"},
    {"/My Song: Live.mp3", "http://host/My%20Song:%20Live.mp3"},
    {"b.mp3", "http://host/dir/b.mp3"},
    {"../c.mp3", "http://host/c.mp3"},
    {"b.mp3?x=1", "http://host/dir/b.mp3?x=1"},
    {"sub/./d.mp3", "http://host/dir/sub/d.mp3"},
    {"//host2:8000/d.mp3", "http://host2:8000/d.mp3"},
    {"100% Hits.mp3", "http://host/dir/100%25%20Hits.mp3"},
    {"My Song: Live.mp3", "http://host/dir/My%20Song:%20Live.mp3"},
    {"Track #1.mp3", "http://host/dir/Track%20#1.mp3"},
};

// A kept entry resolves silently; a "file" one is dropped with a warning.
void expectRemoteEntry(const EntryCase& c, const std::vector<std::string>& entries, const LogCapture& capture) {
    if (c.expected != nullptr) {
        EXPECT_EQ(entries, std::vector<std::string>{c.expected});
        EXPECT_TRUE(capture.records().empty()) << capture.dump();
    } else {
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(capture.count(std::string("dropping local entry '") + c.entry + "' of remote playlist",
                                Poco::Message::PRIO_WARNING),
                  1)
            << capture.dump();
    }
}

TEST(RemotePlaylistReaderTest, M3uEntriesOfARemotePlaylist) {
    for (const auto& c : kRemoteEntries) {
        SCOPED_TRACE(c.entry);
        LogCapture capture;
        vela::M3uPlaylistParser parser;
        const auto entries = readBody(parser, std::string("#EXTM3U\n") + c.entry + "\n", "http://host/dir/list");
        expectRemoteEntry(c, entries, capture);
    }
}

TEST(RemotePlaylistReaderTest, PlsEntriesOfARemotePlaylist) {
    for (const auto& c : kRemoteEntries) {
        SCOPED_TRACE(c.entry);
        LogCapture capture;
        vela::PlsPlaylistParser parser;
        const auto entries = readBody(parser,
                                      std::string("[playlist]\nFile1=") + c.entry +
                                          "\nNumberOfEntries=1\n"
                                          "Version=2\n",
                                      "http://host/dir/list");
        expectRemoteEntry(c, entries, capture);
    }
}

TEST(RemotePlaylistReaderTest, NetworkPathTakesThePlaylistScheme) {
    vela::M3uPlaylistParser m3u;
    EXPECT_EQ(readBody(m3u, "//host2:8000/d.mp3\n", "https://host/list.m3u"),
              std::vector<std::string>{"https://host2:8000/d.mp3"});
    vela::PlsPlaylistParser pls;
    EXPECT_EQ(readBody(pls, "File1=//host2/d.mp3\n", "https://host/list.pls"),
              std::vector<std::string>{"https://host2/d.mp3"});
}

TEST(RemotePlaylistReaderTest, BodiesAsOtherProgramsWriteThem) {
    const std::string base = "https://host:8443/dir/list?k=v";
    const struct {
        const char* name;
        bool pls;
        std::string body;
        std::vector<std::string> entries;
    } cases[] = {
        {"m3u with byte-order mark",
         false,
         "\xEF\xBB\xBFhttp://h/a.mp3\r\nb.mp3\r\n",
         {"http://h/a.mp3", "https://host:8443/dir/b.mp3"}},
        {"m3u with indented directives and URLs",
         false,
         "#EXTM3U\n\t#EXTINF:-1,One\n\thttp://h/1\n  #EXTINF:-1,Two\n/music/2.mp3\n",
         {"http://h/1", "https://host:8443/music/2.mp3"}},
        {"pls with byte-order mark and no section",
         true,
         "\xEF\xBB\xBF"
         "File1=http://h/1\nFile2=/2.mp3\n",
         {"http://h/1", "https://host:8443/2.mp3"}},
        {"pls with blanks around equals signs",
         true,
         "[playlist]\nFile1 = http://h/1\nFile2= http://h/2\nFile3 =\t/music/3.mp3\nNumberOfEntries = 3\n",
         {"http://h/1", "http://h/2", "https://host:8443/music/3.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::M3uPlaylistParser m3u;
        vela::PlsPlaylistParser pls;
        EXPECT_EQ(readBody(c.pls ? static_cast<vela::PlaylistParser&>(pls) : m3u, c.body, base), c.entries);
    }
}

TEST(RemotePlaylistReaderTest, TheSameLinesFromALocalFileStayLocal) {
    vela::test::TestDirectory dir;
    vela::test::writeTextFile(dir.file("list.m3u"), "file:///music/e.mp3\n/music/e.mp3\nb.mp3\n../c.mp3\n");
    EXPECT_EQ(entryTexts(*vela::M3uPlaylistParser().parse(dir.file("list.m3u"))),
              (std::vector<std::string>{"file:///music/e.mp3", "file:///music/e.mp3", "file://" + dir.file("b.mp3"),
                                        "file://" + dir.path().substr(0, dir.path().rfind('/')) + "/c.mp3"}));
    vela::test::writeTextFile(dir.file("list.pls"), "File1=file:///music/e.mp3\nFile2=/music/e.mp3\nFile3=b.mp3\n");
    EXPECT_EQ(entryTexts(*vela::PlsPlaylistParser().parse(dir.file("list.pls"))),
              (std::vector<std::string>{"file:///music/e.mp3", "file:///music/e.mp3", "file://" + dir.file("b.mp3")}));
}

TEST(RemotePlaylistReaderTest, OtherParsersReadThePlainText) {
    LogCapture capture;
    vela::DirectoryScanner scanner;
    EXPECT_TRUE(readBody(scanner, "b.mp3\n", "http://host/dir/list").empty());
    EXPECT_TRUE(capture.contains("parsing an input stream is not possible."));
}

// Lines of 100 bytes ("http://h/" + digits + padding + line feed) for ever.
class EndlessLines : public std::streambuf {
public:
    explicit EndlessLines(std::size_t lineBytes) : line(lineBytes, 'x') {
        line.replace(0, 9, "http://h/");
        line.back() = '\n';
    }

protected:
    int_type underflow() override {
        buffer.clear();
        while (buffer.size() < 64 * 1024) {
            buffer += line;
        }
        setg(&buffer[0], &buffer[0], &buffer[0] + buffer.size());
        return traits_type::to_int_type(buffer[0]);
    }

private:
    std::string line;
    std::string buffer;
};

TEST(RemotePlaylistReaderTest, EndlessBodyIsCutAtTheCapKeepingCompleteLines) {
    LogCapture capture;
    EndlessLines source(100);
    std::istream in(&source);
    vela::M3uPlaylistParser parser;
    const auto playlist = vela::RemotePlaylistReader::read(in, parser, Poco::URI("http://h/x"), probeLogger());
    EXPECT_EQ(playlist->size(), 10485);
    EXPECT_EQ(capture.count("playlist body truncated at 1048576 bytes", Poco::Message::PRIO_WARNING), 1)
        << capture.dump();
}

TEST(RemotePlaylistReaderTest, BodiesAroundTheCap) {
    const std::string line(99, 'a');
    const struct {
        const char* name;
        std::string body;
        int entries;
        bool truncated;
    } cases[] = {
        // 10485 lines of 100 bytes and a last line that ends exactly at the cap.
        {"exactly the cap",
         [&] {
             std::string b;
             for (int i = 0; i < 10485; ++i)
                 b += line + "\n";
             return b + std::string(1048576 - b.size() - 1, 'b') + "\n";
         }(),
         10486, false},
        {"one byte more",
         [&] {
             std::string b;
             for (int i = 0; i < 10485; ++i)
                 b += line + "\n";
             return b + std::string(1048576 - b.size(), 'b') + "\n";
         }(),
         10485, true},
        {"10 MB single line", std::string(10 * 1024 * 1024, 'z'), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        vela::M3uPlaylistParser parser;
        std::istringstream in(c.body);
        const auto playlist = vela::RemotePlaylistReader::read(in, parser, Poco::URI("http://h/x"), probeLogger());
        EXPECT_EQ(playlist->size(), c.entries);
        EXPECT_EQ(capture.count("playlist body truncated at 1048576 bytes"), c.truncated ? 1 : 0);
    }
}

class FailingBuffer : public std::streambuf {
protected:
    int_type underflow() override { throw std::runtime_error("connection reset"); }
};

TEST(RemotePlaylistReaderTest, TransferErrorsAreNotTakenForAShortPlaylist) {
    FailingBuffer broken;
    std::istream in(&broken);
    vela::M3uPlaylistParser parser;
    EXPECT_THROW(vela::RemotePlaylistReader::read(in, parser, Poco::URI("http://h/x"), probeLogger()),
                 std::runtime_error);
}

} // namespace
