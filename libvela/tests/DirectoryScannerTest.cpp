// ctest-labels: portable
#include "DirectoryScanner.h"

#include "LogCapture.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

namespace {

using vela::test::LogCapture;
using vela::test::TestDirectory;

// The scanner keeps the operating system's order: compare sets.
std::multiset<std::string> entrySet(const vela::Playlist& playlist) {
    // A multiset, so that an entry listed twice would fail the comparison.
    std::multiset<std::string> texts;
    playlist.forEach([&texts](const Poco::URI& uri) { texts.insert(uri.toString()); });
    return texts;
}

// Builds the folder "music" below `dir`. Folders come before files, because a file such as
// "sub/f.mp3" needs its folder to exist.
void makeTree(const TestDirectory& dir, std::initializer_list<const char*> files,
              std::initializer_list<const char*> folders) {
    dir.makeDirectory("music");
    for (const char* folder : folders) {
        dir.makeDirectory(std::string("music/") + folder);
    }
    for (const char* file : files) {
        vela::test::writeTextFile(dir.file(std::string("music/") + file), "x");
    }
}

// The extension decides, in any case: "a.MP3" and "g.AaC" count, "x.mp4", "y.opus" and "h.wav.bak"
// do not. A name that is nothing but an extension, ".mp3", is listed, and so is the folder
// "z.wav", since its name matches. The file inside "sub" is left out.
TEST(DirectoryScannerTest, ListsAudioFilesByExtensionWithoutRecursion) {
    TestDirectory dir;
    makeTree(
        dir,
        {"a.MP3", "b.flac", "c.Ogg", "d.txt", "e.m4a", "x.mp4", "y.opus", ".mp3", "g.AaC", "h.wav.bak", "sub/f.mp3"},
        {"sub", "z.wav"});
    LogCapture capture;
    const auto playlist = vela::DirectoryScanner().parse(dir.file("music"));
    std::multiset<std::string> expected;
    for (const char* name : {"a.MP3", "b.flac", "c.Ogg", "e.m4a", ".mp3", "g.AaC", "z.wav"}) {
        expected.insert("file://" + dir.file(std::string("music/") + name));
    }
    EXPECT_EQ(entrySet(*playlist), expected);
    EXPECT_EQ(capture.count("scanning '" + dir.file("music") + "'", Poco::Message::PRIO_INFORMATION), 1)
        << capture.dump();
    EXPECT_EQ(capture.records().at(0).logger, "dirscan");
}

// In a URI, "#" starts the fragment, "?" the query and "%" an escape. getPath() returns the
// decoded path, so it equals the name on disk only if the scanner did not parse the raw name as
// URI text.
TEST(DirectoryScannerTest, NamesWithPercentAndHashSurvive) {
    TestDirectory dir;
    makeTree(dir, {"100% Hits.mp3", "Track #1.mp3", "a?b.ogg"}, {});
    const auto playlist = vela::DirectoryScanner().parse(dir.file("music"));
    std::set<std::string> paths;
    playlist->forEach([&paths](const Poco::URI& uri) { paths.insert(uri.getPath()); });
    EXPECT_EQ(paths, (std::set<std::string>{dir.file("music/100% Hits.mp3"), dir.file("music/Track #1.mp3"),
                                            dir.file("music/a?b.ogg")}));
}

TEST(DirectoryScannerTest, RelativeFolderGivesAbsoluteEntries) {
    TestDirectory dir;
    makeTree(dir, {"a.mp3"}, {});
    char previous[4096];
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the result is compared; a failed comparison then cannot leave later tests in a folder that
    // is gone.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const auto playlist = vela::DirectoryScanner().parse("music");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(entrySet(*playlist), std::multiset<std::string>{"file://" + dir.file("music/a.mp3")});
}

// Three inputs, three answers: a plain file gives an empty playlist and an error record, a stream
// gives an empty playlist with a warning and a notice, and a missing path throws.
TEST(DirectoryScannerTest, WhatIsNotAFolder) {
    TestDirectory dir;
    vela::test::writeTextFile(dir.file("a.mp3"), "x");
    LogCapture capture;
    vela::DirectoryScanner scanner;
    EXPECT_TRUE(scanner.parse(dir.file("a.mp3"))->empty());
    EXPECT_EQ(capture.count("'" + dir.file("a.mp3") + "' is not a directory. cannot load playlist.",
                            Poco::Message::PRIO_ERROR),
              1)
        << capture.dump();

    // Drops the record of the plain file, so that indexes 0 and 1 below belong to the stream.
    capture.clear();
    std::istringstream in("http://a/1\n");
    EXPECT_TRUE(scanner.parse(in)->empty());
    ASSERT_EQ(capture.records().size(), 2u) << capture.dump();
    EXPECT_EQ(capture.records()[0].text, "parsing an input stream is not possible.");
    EXPECT_EQ(capture.records()[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(capture.records()[1].text, "being passed a non-directory. return empty playlist.");
    EXPECT_EQ(capture.records()[1].priority, Poco::Message::PRIO_NOTICE);
    // Position 0 shows that nothing was read from the stream; after a failed read tellg() would
    // give -1.
    EXPECT_EQ(in.tellg(), 0);

    EXPECT_THROW(scanner.parse(dir.file("missing")), Poco::FileNotFoundException);
}

} // namespace
