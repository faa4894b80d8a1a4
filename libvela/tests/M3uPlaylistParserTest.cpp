// ctest-labels: portable
#include "M3uPlaylistParser.h"

#include "LogCapture.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// "<prefix><lower-case hex digits>"
bool isAddressName(const std::string& name, const std::string& prefix) {
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::vector<std::string> entryTexts(const vela::Playlist& playlist) {
    std::vector<std::string> texts;
    playlist.forEach([&texts](const Poco::URI& uri) { texts.push_back(uri.toString()); });
    return texts;
}

std::vector<std::string> parseText(const std::string& text) {
    std::istringstream in(text);
    return entryTexts(*vela::M3uPlaylistParser().parse(in));
}

std::string cwdUri(const std::string& relative) {
    return Poco::URI(Poco::Path(Poco::Path::current(), relative)).toString();
}

TEST(M3uPlaylistParserTest, StreamLines) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"extended m3u",
         "#EXTM3U\n#EXTINF:123,Artist - Title\nhttp://radio.example:8000/live\n",
         {"http://radio.example:8000/live"}},
        {"crlf", "#EXTM3U\r\nhttp://a/1\r\nrtp://239.0.0.1:5004\r\n", {"http://a/1", "rtp://239.0.0.1:5004"}},
        {"blank and tab-only lines", "\n   \n\t\t\n \t \r\nhttp://a/1\n\n", {"http://a/1"}},
        {"no final line feed", "http://a/1\nhttp://a/2", {"http://a/1", "http://a/2"}},
        {"trailing white space trimmed", "http://a/1 \t\v\f\r\n", {"http://a/1"}},
        {"comment with scheme", "# http://a/1\n", {}},
        {"absolute path", "/other/c.mp3\n", {"file:///other/c.mp3"}},
        {"relative path against current directory", "a/b.mp3\n", {cwdUri("a/b.mp3")}},
        {"file uri kept", "file:///m/x.mp3\n", {"file:///m/x.mp3"}},
        {"leading blank kept as part of the path", " x.mp3\n", {cwdUri(" x.mp3")}},
        {"empty input", "", {}},
        {"byte-order mark before the header", "\xEF\xBB\xBF#EXTM3U\r\nhttp://a/1\r\n", {"http://a/1"}},
        {"byte-order mark before a URL", "\xEF\xBB\xBFhttp://h/a.mp3\n", {"http://h/a.mp3"}},
        {"byte-order mark alone", "\xEF\xBB\xBF", {}},
        {"byte-order mark after the start is kept",
         "http://a/1\n\xEF\xBB\xBFx.mp3\n",
         {"http://a/1", cwdUri("\xEF\xBB\xBFx.mp3")}},
        {"incomplete byte-order mark is kept", "\xEF\xBB\nhttp://a/1\n", {cwdUri("\xEF\xBB"), "http://a/1"}},
        {"indented directives and comments",
         "#EXTM3U\n\t#EXTINF:-1,Title\n  #EXTINF:-1,Two\n \t# note\n"
         "http://a/1\n",
         {"http://a/1"}},
        {"indented URLs",
         "  http://h/a.mp3\n\trtp://239.0.0.1:5004\n \tsvn+ssh.x-y://h/z\n",
         {"http://h/a.mp3", "rtp://239.0.0.1:5004", "svn+ssh.x-y://h/z"}},
        {"indented name keeps its blanks", "  a.mp3\n\tb.mp3\n", {cwdUri("  a.mp3"), cwdUri("\tb.mp3")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseText(c.text), c.entries);
    }
}

TEST(M3uPlaylistParserTest, CrLfAndLfGiveTheSameEntries) {
    const std::string lf = "#EXTM3U\nhttp://a/1\nrel.mp3\n/abs/x.mp3\n";
    std::string crlf;
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(parseText(lf), parseText(crlf));
    EXPECT_EQ(parseText(lf).size(), 3u);
}

TEST(M3uPlaylistParserTest, FileEntriesResolveAgainstThePlaylistDirectory) {
    vela::test::TestDirectory dir;
    vela::test::writeTextFile(dir.file("list.m3u"), "#EXTM3U\na/b.mp3\n/other/c.mp3\nhttp://h/s\n"
                                                    "100% Hits.mp3\n50%off.mp3\nTrack #1.mp3\nq?x=1.mp3\n");
    vela::test::LogCapture capture;
    const auto playlist = vela::M3uPlaylistParser().parse(dir.file("list.m3u"));
    const std::vector<std::string> paths = {dir.file("a/b.mp3"),       "/other/c.mp3",         "/s",
                                            dir.file("100% Hits.mp3"), dir.file("50%off.mp3"), dir.file("Track #1.mp3"),
                                            dir.file("q?x=1.mp3")};
    ASSERT_EQ(playlist->size(), static_cast<int>(paths.size())) << capture.dump();
    for (int i = 0; i < playlist->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(playlist->getEntry(i).getPath(), paths[static_cast<std::size_t>(i)]);
        EXPECT_EQ(playlist->getEntry(i).getScheme(), i == 2 ? "http" : "file");
    }
    EXPECT_EQ(playlist->getEntry(0).toString(), "file://" + dir.file("a/b.mp3"));
    EXPECT_EQ(capture.count("OOPS"), 0) << capture.dump();
}

TEST(M3uPlaylistParserTest, PlaylistSavedByAWindowsEditorNamesItsFiles) {
    vela::test::TestDirectory dir;
    const std::vector<std::string> names = {"One.mp3", "  Two.mp3", "sub/Three.flac"};
    dir.makeDirectory("sub");
    for (const auto& name : names) {
        vela::test::writeTextFile(dir.file(name), "");
    }
    vela::test::writeTextFile(dir.file("list.m3u"), "\xEF\xBB\xBF#EXTM3U\r\n\t#EXTINF:-1,One\r\nOne.mp3\r\n"
                                                    "\t#EXTINF:-1,Two\r\n  Two.mp3\r\n"
                                                    "\t#EXTINF:-1,Three\r\nsub/Three.flac\r\n");
    const auto playlist = vela::M3uPlaylistParser().parse(dir.file("list.m3u"));
    std::vector<std::string> paths;
    playlist->forEach([&paths](const Poco::URI& uri) {
        EXPECT_EQ(uri.getScheme(), "file");
        paths.push_back(uri.getPath());
    });
    EXPECT_EQ(paths, (std::vector<std::string>{dir.file(names[0]), dir.file(names[1]), dir.file(names[2])}));
}

TEST(M3uPlaylistParserTest, InvalidUrisAreLoggedAndSkipped) {
    vela::test::LogCapture capture;
    vela::M3uPlaylistParser parser;
    std::istringstream in("http://[::1\nhttp://a/1\nhttp://h:99999999999/x\nhttp://h/%zz\n");
    const auto playlist = parser.parse(in);
    EXPECT_EQ(entryTexts(*playlist), std::vector<std::string>{"http://a/1"});
    EXPECT_EQ(capture.count("OOPS: line is not a valid URI - 'http://[::1' - will not be added to the playlist",
                            Poco::Message::PRIO_ERROR),
              1)
        << capture.dump();
    EXPECT_EQ(capture.count("OOPS: line is not a valid URI - ", Poco::Message::PRIO_ERROR), 3) << capture.dump();
}

TEST(M3uPlaylistParserTest, OtherLibraryExceptionsSkipTheLineLikeAnInvalidUri) {
    // With the current directory gone, a relative line cannot be made
    // absolute: the path library throws a system exception for it.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    std::vector<std::string> entries;
    vela::test::LogCapture capture;
    {
        vela::test::TestDirectory dir;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    EXPECT_NO_THROW(entries = parseText("rel.mp3\nhttp://a/1\n"));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(entries, std::vector<std::string>{"http://a/1"});
    EXPECT_EQ(capture.count("OOPS: line is not a valid URI - 'rel.mp3' - will not be added to the playlist",
                            Poco::Message::PRIO_ERROR),
              1)
        << capture.dump();
}

TEST(M3uPlaylistParserTest, LoggerIsNamedAfterTheParserAndKeptAcrossParses) {
    vela::test::LogCapture capture;
    vela::M3uPlaylistParser parser;
    for (int i = 0; i < 2; ++i) {
        std::istringstream in("http://[::1\n");
        parser.parse(in);
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(isAddressName(records[0].logger, "m3u.")) << records[0].logger;
    EXPECT_EQ(records[0].logger, records[1].logger);
}

std::string urlOfLength(std::size_t length) {
    const std::string prefix = "http://h/";
    return prefix + std::string(length - prefix.size(), 'x');
}

TEST(M3uPlaylistParserTest, LinesLongerThan8KiBAreSkippedAndReadingGoesOn) {
    vela::test::LogCapture capture;
    const auto entries = parseText(urlOfLength(8191) + "\n" + urlOfLength(8193) + "\n" + urlOfLength(8192) +
                                   "\nhttp://a/end\n" + urlOfLength(20000));
    EXPECT_EQ(entries, (std::vector<std::string>{urlOfLength(8191), urlOfLength(8192), "http://a/end"}));
    EXPECT_EQ(capture.count("line 2 longer than 8192 bytes skipped", Poco::Message::PRIO_WARNING), 1) << capture.dump();
    EXPECT_EQ(capture.count("line 5 longer than 8192 bytes skipped", Poco::Message::PRIO_WARNING), 1) << capture.dump();
    // A byte-order mark does not count towards the first line.
    EXPECT_EQ(parseText("\xEF\xBB\xBF" + urlOfLength(8192)), std::vector<std::string>{urlOfLength(8192)});
    EXPECT_TRUE(parseText("\xEF\xBB\xBF" + urlOfLength(8193)).empty());
}

TEST(M3uPlaylistParserTest, PathThatIsNotAFile) {
    vela::test::TestDirectory dir;
    vela::test::LogCapture capture;
    vela::M3uPlaylistParser parser;
    EXPECT_TRUE(parser.parse(dir.path())->empty());
    EXPECT_EQ(capture.count("'" + dir.path() + "' is not a file. cannot load playlist.", Poco::Message::PRIO_ERROR), 1)
        << capture.dump();
    EXPECT_THROW(parser.parse(dir.file("missing.m3u")), Poco::FileNotFoundException);
}

} // namespace
