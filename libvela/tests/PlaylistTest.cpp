// ctest-labels: portable
#include "Playlist.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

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
