// ctest-labels: portable
#include "Playlist.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

vela::Playlist makePlaylist(std::initializer_list<const char*> uris) {
    vela::Playlist playlist;
    for (const char* uri : uris) {
        playlist.addEntry(Poco::URI(uri));
    }
    return playlist;
}

TEST(PlaylistTest, GetEntryOutOfRangeGivesEmptyUri) {
    const auto playlist = makePlaylist({"file:///m/x.mp3", "file:///m/y.mp3"});
    for (int index : {-1, 2, 1000, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(playlist.getEntry(index).empty());
    }
    EXPECT_EQ(playlist.getEntry(1).toString(), "file:///m/y.mp3");
    EXPECT_TRUE(vela::Playlist().getEntry(0).empty());
}

TEST(PlaylistTest, ToStringNumbersLinesWithTwoDigitsAtLeast) {
    EXPECT_EQ(makePlaylist({"file:///m/x.mp3", "file:///m/y.mp3"}).toString(),
              "  00: file:///m/x.mp3\n  01: file:///m/y.mp3\n");
    EXPECT_EQ(vela::Playlist().toString(), "");

    vela::Playlist many;
    for (int i = 0; i <= 100; ++i) {
        many.addEntry(Poco::URI("http://h/" + std::to_string(i)));
    }
    const std::string text = many.toString();
    EXPECT_NE(text.find("  09: http://h/9\n  10: http://h/10\n"), std::string::npos);
    EXPECT_NE(text.find("\n  100: http://h/100\n"), std::string::npos);
}

TEST(PlaylistTest, ContainsComparesOnlyThePath) {
    const auto playlist = makePlaylist({"file:///m/x.mp3", "rtp://10.0.0.1:5004/m/y.mp3?x=1#f"});
    EXPECT_TRUE(playlist.contains("/m/y.mp3"));
    EXPECT_TRUE(playlist.contains("/m/x.mp3"));
    EXPECT_FALSE(playlist.contains("/m/y.mp"));
    EXPECT_FALSE(playlist.contains("m/x.mp3"));
    EXPECT_FALSE(vela::Playlist().contains(""));
}

TEST(PlaylistTest, EqualityIsOrderedAndElementWise) {
    EXPECT_TRUE(vela::Playlist() == vela::Playlist());
    EXPECT_TRUE(makePlaylist({"http://a/1", "http://a/2"}) == makePlaylist({"http://a/1", "http://a/2"}));
    EXPECT_FALSE(makePlaylist({"http://a/1", "http://a/2"}) == makePlaylist({"http://a/2", "http://a/1"}));
    EXPECT_FALSE(makePlaylist({"http://a/1"}) == makePlaylist({"http://a/1", "http://a/1"}));
}

TEST(PlaylistTest, CopiesAreIndependentAndKeepTheirOwnPart) {
    auto original = makePlaylist({"http://a/1", "", "http://a/1"});
    vela::Playlist copy(original);
    original.addEntry(Poco::URI("http://a/3"));
    EXPECT_EQ(copy.size(), 3);
    EXPECT_EQ(original.size(), 4);

    vela::Playlist assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
    original.clear();
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(assigned.size(), 4);

    auto& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.size(), 4);
    EXPECT_EQ(assigned.getEntry(3).toString(), "http://a/3");
    EXPECT_TRUE(assigned.getEntry(1).empty());
}

TEST(PlaylistTest, ForEachVisitsInOrderAndRejectsEmptyFunction) {
    const auto playlist = makePlaylist({"http://a/1", "http://a/2"});
    std::string visited;
    playlist.forEach([&visited](const Poco::URI& uri) { visited += uri.getPath(); });
    EXPECT_EQ(visited, "/1/2");
    const std::function<void(const Poco::URI&)> none;
    EXPECT_THROW(playlist.forEach(none), std::bad_function_call);
    EXPECT_NO_THROW(vela::Playlist().forEach(none));
}

TEST(PlaylistTest, ShuffleKeepsTheEntriesAndSmallListsUnchanged) {
    vela::Playlist empty;
    empty.shuffle();
    EXPECT_TRUE(empty.empty());
    auto one = makePlaylist({"http://a/1"});
    one.shuffle();
    EXPECT_TRUE(one == makePlaylist({"http://a/1"}));

    vela::Playlist many;
    for (int i = 0; i < 50; ++i) {
        many.addEntry(Poco::URI("http://a/" + std::to_string(i)));
    }
    const auto before = many;
    bool changed = false;
    for (int attempt = 0; attempt < 5 && !changed; ++attempt) {
        many.shuffle();
        changed = !(many == before);
    }
    EXPECT_TRUE(changed);
    auto sorted = [](const vela::Playlist& p) {
        std::multiset<std::string> texts;
        p.forEach([&texts](const Poco::URI& uri) { texts.insert(uri.toString()); });
        return texts;
    };
    EXPECT_EQ(sorted(many), sorted(before));
}

Poco::URI uriWithPath(const std::string& path) {
    Poco::URI uri;
    std::string encoded;
    Poco::URI::encode(path, "", encoded);
    uri.setPath(encoded);
    return uri;
}

// Entries are kept packed: each comes back as it went in, part by part.
TEST(PlaylistTest, EntriesComeBackPartByPart) {
    const std::string longPath = "/m/" + std::string(70000, 'x') + ".mp3";
    const std::vector<Poco::URI> uris = {
        Poco::URI(),
        Poco::URI("file:///mnt/data/music/tone-a.mp3"),
        Poco::URI("http://us%40er:pa%3Ass@[::1]:8080/a%20b/c%25d?x=%41%26&y=1#fr%20a%25g"),
        Poco::URI("HTTPS://Example.NET:443/Caf%C3%A9.mp3?"),
        Poco::URI("rtp://10.0.0.1:5004"),
        Poco::URI("relative/dir/x.mp3"),
        uriWithPath("a:b/100% Hits?#.mp3"),
        uriWithPath("/m/\xC3\xA9t\xC3\xA9 \"quoted\" +plus+.flac"),
        uriWithPath(longPath),
        uriWithPath("/m/" + std::string(200, 'y')),
    };
    vela::Playlist playlist;
    for (const auto& uri : uris) {
        playlist.addEntry(uri);
    }
    ASSERT_EQ(playlist.size(), static_cast<int>(uris.size()));
    const auto all = playlist.getAllEntries();
    std::vector<Poco::URI> visited;
    playlist.forEach([&visited](const Poco::URI& uri) { visited.push_back(uri); });
    for (std::size_t i = 0; i < uris.size(); ++i) {
        SCOPED_TRACE(uris[i].toString().substr(0, 100));
        const Poco::URI& expected = uris[i];
        for (const Poco::URI& got : {playlist.getEntry(static_cast<int>(i)), all[i], visited[i]}) {
            EXPECT_EQ(got.getScheme(), expected.getScheme());
            EXPECT_EQ(got.getUserInfo(), expected.getUserInfo());
            EXPECT_EQ(got.getHost(), expected.getHost());
            EXPECT_EQ(got.getSpecifiedPort(), expected.getSpecifiedPort());
            EXPECT_EQ(got.getPath(), expected.getPath());
            EXPECT_EQ(got.getRawQuery(), expected.getRawQuery());
            EXPECT_EQ(got.getFragment(), expected.getFragment());
            EXPECT_EQ(got.toString(), expected.toString());
        }
        EXPECT_TRUE(playlist.contains(expected.getPath()));
    }
    EXPECT_FALSE(playlist.contains(longPath + "x"));
}

// Copies share their entries until one changes: a change to one, whatever
// its kind, leaves every other copy as it was.
TEST(PlaylistTest, ACopyThatChangesLeavesTheOthersAlone) {
    vela::Playlist original;
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        texts.push_back("file:///m/" + std::to_string(i) + ".mp3");
        original.addEntry(Poco::URI(texts.back()));
    }
    auto inOrder = [](const vela::Playlist& playlist) {
        std::vector<std::string> seen;
        playlist.forEach([&seen](const Poco::URI& uri) { seen.push_back(uri.toString()); });
        return seen;
    };

    vela::Playlist shuffled(original);
    shuffled.shuffle();
    vela::Playlist extended;
    extended = shuffled;
    extended.addEntry(Poco::URI("http://a/extra"));
    original.addEntry(Poco::URI("http://a/last"));
    vela::Playlist cleared(original);
    cleared.clear();

    auto expected = texts;
    expected.push_back("http://a/last");
    EXPECT_EQ(inOrder(original), expected);
    EXPECT_TRUE(cleared.empty());
    EXPECT_NE(inOrder(shuffled), texts);
    auto sorted = inOrder(shuffled);
    std::sort(sorted.begin(), sorted.end());
    auto sortedTexts = texts;
    std::sort(sortedTexts.begin(), sortedTexts.end());
    EXPECT_EQ(sorted, sortedTexts);
    auto shuffledThenExtra = inOrder(shuffled);
    shuffledThenExtra.push_back("http://a/extra");
    EXPECT_EQ(inOrder(extended), shuffledThenExtra);

    // The entries outlive the list they were copied from.
    const auto kept = inOrder(extended);
    original = vela::Playlist();
    shuffled.clear();
    EXPECT_EQ(inOrder(extended), kept);
}

TEST(PlaylistTest, RandomEntryComesFromThePlaylist) {
    EXPECT_TRUE(vela::Playlist().getRandomEntry().empty());
    EXPECT_EQ(makePlaylist({"http://a/only"}).getRandomEntry().toString(), "http://a/only");
    const auto playlist = makePlaylist({"http://a/0", "http://a/1", "http://a/2"});
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        seen.insert(playlist.getRandomEntry().toString());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"http://a/0", "http://a/1", "http://a/2"}));
}

} // namespace
