// ctest-labels: portable
#include "PlsPlaylistParser.h"

#include "LogCapture.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// "<prefix><lower-case hex digits>"
bool isAddressName(const std::string& name, const std::string& prefix) {
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

using vela::test::LogCapture;

std::vector<std::string> entryTexts(const vela::Playlist& playlist) {
    std::vector<std::string> texts;
    playlist.forEach([&texts](const Poco::URI& uri) { texts.push_back(uri.toString()); });
    return texts;
}

std::vector<std::string> parseText(vela::PlsPlaylistParser& parser, const std::string& text) {
    std::istringstream in(text);
    return entryTexts(*parser.parse(in));
}

const std::string kMissingVersion = "field 'Version' is missing";
const std::string kMissingCount = "field 'NumberOfEntries' is missing";

TEST(PlsPlaylistParserTest, ExamplePlaylistFromAFileGivesOrderedEntriesSilently) {
    vela::test::TestDirectory dir;
    vela::test::writeTextFile(dir.file("list.pls"),
                              "[playlist]\nFile2=b.mp3\nFile1=a.mp3\nNumberOfEntries=2\nVersion=2\n");
    LogCapture capture;
    const auto playlist = vela::PlsPlaylistParser().parse(dir.file("list.pls"));
    EXPECT_EQ(entryTexts(*playlist),
              (std::vector<std::string>{"file://" + dir.file("a.mp3"), "file://" + dir.file("b.mp3")}));
    EXPECT_TRUE(capture.records().empty()) << capture.dump();
}

TEST(PlsPlaylistParserTest, StreamCases) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> entries;
        std::vector<std::string> warnings; // exact texts, in order
    } cases[] = {
        {"keys without letter case",
         "[playlist]\nfile1=http://a/1\nFILE2=http://a/2\nnumberofentries=2\nVERSION=2\n",
         {"http://a/1", "http://a/2"},
         {}},
        {"crlf and titles",
         "[playlist]\r\nFile1=http://a/1\r\nTitle1=One\r\nLength1=-1\r\nNumberOfEntries=1\r\n"
         "Version=2\r\n",
         {"http://a/1"},
         {}},
        {"last duplicate wins",
         "File1=http://a/old\nFile1=http://a/new\nNumberOfEntries=2\nVersion=2\n",
         {"http://a/new"},
         {"number of unique entries mismatch. total=2 unique=1"}},
        {"value with equals signs",
         "File1=http://a/x?a=1&b=2=3\nNumberOfEntries=1\nVersion=2\n",
         {"http://a/x?a=1&b=2=3"},
         {}},
        {"gaps are not kept",
         "File7=http://a/7\nFile3=http://a/3\nNumberOfEntries=2\nVersion=2\n",
         {"http://a/3", "http://a/7"},
         {}},
        {"both fields missing", "File1=http://a/1\n", {"http://a/1"}, {kMissingVersion, kMissingCount}},
        {"empty input", "", {}, {kMissingVersion, kMissingCount}},
        {"duplicate counts, last wins",
         "Version=1\nNumberOfEntries=5\nFile1=http://a/1\nNumberOfEntries=1\n"
         "Version=2\n",
         {"http://a/1"},
         {"line 4 - duplicate NumberOfEntries", "line 5 - duplicate Version"}},
        {"overflowing count keeps the previous value but counts as seen",
         "File1=http://a/1\nNumberOfEntries=1\nNumberOfEntries=99999999999\nVersion=99999999999\n",
         {"http://a/1"},
         {"line 3 - duplicate NumberOfEntries"}},
        {"overflowing first count stays -1",
         "NumberOfEntries=99999999999\nVersion=2\n",
         {},
         {"number of unique entries mismatch. total=-1 unique=0"}},
        {"byte-order mark before a key",
         "\xEF\xBB\xBF"
         "File1=http://a/1\nNumberOfEntries=1\nVersion=2\n",
         {"http://a/1"},
         {}},
        {"byte-order mark before the section",
         "\xEF\xBB\xBF[playlist]\r\nFile1=http://a/1\r\nNumberOfEntries=1\r\n"
         "Version=2\r\n",
         {"http://a/1"},
         {}},
        {"blanks around keys and equals signs",
         "[playlist]\nFile1 = http://h/1\nFile2= http://h/2\n\tfile3\t=\thttp://h/3\n  NumberOfEntries = 3\n"
         "Version\t= 2\n",
         {"http://h/1", "http://h/2", "http://h/3"},
         {}},
        {"blanks keep the count warnings",
         "File1 = http://h/1\n NumberOfEntries = 2\nNumberOfEntries=1\n",
         {"http://h/1"},
         {"line 3 - duplicate NumberOfEntries", kMissingVersion}},
        {"comments and unknown lines ignored",
         "#File1=http://a/x\n[playlist]\nFoo=bar\nFile=x\nVersion=2\n"
         "NumberOfEntries=0\n",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        vela::PlsPlaylistParser parser;
        EXPECT_EQ(parseText(parser, c.text), c.entries);
        std::vector<std::string> warnings;
        for (const auto& record : capture.records()) {
            EXPECT_EQ(record.priority, Poco::Message::PRIO_WARNING) << record.text;
            warnings.push_back(record.text);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(PlsPlaylistParserTest, RelativeEntryFromAStreamIsKeptWithoutSchemeAndWarned) {
    LogCapture capture;
    vela::PlsPlaylistParser parser;
    std::istringstream in("File1=music/a.mp3\nFile2=100% Hits.mp3\nFile3=/abs/b.mp3\nNumberOfEntries=3\nVersion=2\n");
    const auto playlist = parser.parse(in);
    ASSERT_EQ(playlist->size(), 3);
    EXPECT_EQ(playlist->getEntry(0).getScheme(), "");
    EXPECT_EQ(playlist->getEntry(0).getPath(), "music/a.mp3");
    EXPECT_EQ(playlist->getEntry(1).getScheme(), "");
    EXPECT_EQ(playlist->getEntry(1).getPath(), "100% Hits.mp3");
    EXPECT_EQ(playlist->getEntry(2).toString(), "file:///abs/b.mp3");
    EXPECT_EQ(
        capture.count("line 1: relative entry without base path - 'File1=music/a.mp3'", Poco::Message::PRIO_WARNING), 1)
        << capture.dump();
    EXPECT_EQ(capture.count("line 2: relative entry without base path - 'File2=100% Hits.mp3'"), 1) << capture.dump();
}

TEST(PlsPlaylistParserTest, InvalidEntriesAreLoggedWithLineAndSkipped) {
    LogCapture capture;
    vela::PlsPlaylistParser parser;
    const auto entries = parseText(parser, "[playlist]\nFile1=http://[::1\nFile99999999999=http://a/huge\n"
                                           "File2=http://a/2\nFile3=http://h:123456789012/x\nVersion=2\n"
                                           "NumberOfEntries=1\n");
    EXPECT_EQ(entries, std::vector<std::string>{"http://a/2"});
    for (const char* text :
         {"invalid entry at line 2 - 'File1=http://[::1'", "invalid entry at line 3 - 'File99999999999=http://a/huge'",
          "invalid entry at line 5 - 'File3=http://h:123456789012/x'"}) {
        EXPECT_EQ(capture.count(text, Poco::Message::PRIO_ERROR), 1) << text << "\n" << capture.dump();
    }
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(isAddressName(records[0].logger, "pls.0x")) << records[0].logger;
}

TEST(PlsPlaylistParserTest, OneInstanceParsesBodiesOneAfterAnother) {
    vela::PlsPlaylistParser parser;
    EXPECT_EQ(parseText(parser, "File1=http://a/1\nFile2=http://a/2\n").size(), 2u);
    EXPECT_EQ(parseText(parser, "File5=http://b/5\n"), std::vector<std::string>{"http://b/5"});
}

TEST(PlsPlaylistParserTest, LocalNamesWithPercentAndHash) {
    vela::test::TestDirectory dir;
    vela::test::writeTextFile(dir.file("list.pls"), "[playlist]\nFile1=100% Hits.mp3\nFile2=Track #1.mp3\n"
                                                    "NumberOfEntries=2\nVersion=2\n");
    const auto playlist = vela::PlsPlaylistParser().parse(dir.file("list.pls"));
    ASSERT_EQ(playlist->size(), 2);
    EXPECT_EQ(playlist->getEntry(0).getPath(), dir.file("100% Hits.mp3"));
    EXPECT_EQ(playlist->getEntry(1).getPath(), dir.file("Track #1.mp3"));
}

TEST(PlsPlaylistParserTest, HandEditedPlaylistNamesItsFiles) {
    vela::test::TestDirectory dir;
    vela::test::writeTextFile(dir.file("list.pls"), "\xEF\xBB\xBF[playlist]\r\nFile1 = One.mp3\r\nTitle1 = One\r\n"
                                                    "File2\t=\t  Two.mp3\r\nNumberOfEntries = 2\r\nVersion = 2\r\n");
    LogCapture capture;
    const auto playlist = vela::PlsPlaylistParser().parse(dir.file("list.pls"));
    EXPECT_EQ(entryTexts(*playlist),
              (std::vector<std::string>{"file://" + dir.file("One.mp3"), "file://" + dir.file("Two.mp3")}));
    EXPECT_TRUE(capture.records().empty()) << capture.dump();
}

TEST(PlsPlaylistParserTest, PathThatIsNotAFile) {
    vela::test::TestDirectory dir;
    LogCapture capture;
    vela::PlsPlaylistParser parser;
    EXPECT_TRUE(parser.parse(dir.path())->empty());
    EXPECT_EQ(capture.count("'" + dir.path() + "' is not a file. cannot load playlist.", Poco::Message::PRIO_ERROR), 1)
        << capture.dump();
    EXPECT_THROW(parser.parse(dir.file("missing.pls")), Poco::FileNotFoundException);
}

} // namespace
