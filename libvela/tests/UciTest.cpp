// ctest-labels: threads portable
#include "Uci.h"
#include "UciCache.h"
#include "UciChange.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the static `vela::Uci` calls, `vela::UciCache` and `vela::uci::leadingIndex` against
// real files in a temporary directory. Each fixture test starts from three freshly written
// packages, and helper functions then read the package files, the pending files and the looked-up
// values back. Most checks follow one path: a change is first recorded as a line in a pending
// file, lookups already see it there, and a commit merges the pending lines into the package and
// removes the pending file. Failure tests check that a refused call leaves both files as they
// were. Some tests fork a child, which shares the files with the parent but not its memory.
const char* const kApplication = R"(# Settings of the player application.
# Comments like these are not kept by a commit.

config application 'main_config'
	option playback_url 'http://stream.example.invalid/main'
	option fallback_url 'http://stream.example.invalid/fallback'
	option volume '80'
	option crossfade_ms '2000'
	option log_level 'information'

config application 'storage'
	option data_dir '/usr/share/player/data'
	option cache_dir '/tmp/player-cache'
	option max_cache_mb '256'
	option keep_days '14'

config schedule 'weekly'
	option enabled 'true'
	option timezone 'Europe/Somewhere'
	option first_day 'monday'
	option start_time '06:00'
	option stop_time '22:30'
	option announce_url 'http://portal.example.invalid/api/v2/announce'
)";

// Three anonymous `proxy` sections come before a named `http` section, so positions 0 to 2, and -1
// to -3 from the end, are valid for `@proxy`. Their hosts differ, which lets a test tell from the
// value alone which section a path reached.
const char* const kProxyConfig = R"(# Proxies, tried in order.

config proxy
	option host 'proxy-one.example.invalid'
	option port '3128'
	option user 'first'
	option enabled '1'

config proxy
	option host 'proxy-two.example.invalid'
	option port '8080'
	option user 'second'
	option enabled '1'

config proxy
	option host 'proxy-three.example.invalid'
	option port '8888'
	option user 'third'
	option enabled '0'

config http 'http'
	option enable 'false'
	option exceptions 'localhost,127.0.0.1'
	option username 'proxy-user'
	option password 'proxy-password'
	option timeout_s '30'
)";

// The `target` list has three entries, so its valid indices are 0 to 2. `codec` is a plain option
// in the same section, which lets one test compare how an index part is treated on each kind.
const char* const kSonarc = R"(# Audio forwarding.

config forward 'rtp_out'
	option enable 'true'
	option codec 'opus'
	option bitrate '64000'
	option port '5004'
	list target '239.0.0.1'
	list target '239.0.0.2'
	list target '239.0.0.3'

config device 'audio'
	option card 'default'
	option rate '48000'
	option channels '2'
	option period_us '20000'
	option buffer_us '100000'
	option mixer 'Master'
	option volume_step '5'
	option start_volume '40'
	option output_name 'Line out (rear panel)'
	option capture_name 'Line in (rear panel)'
	option dither 'false'
)";

// Yields an empty string for a missing file as well as for an empty one, so a test that cares
// whether a file exists has to ask `exists` or `hasPending`. Binary mode keeps the bytes as stored
// for exact comparisons.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content. The stream is flushed and closed when the function returns, so the
// library call that follows in a test already sees the new bytes.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// `stat` follows symbolic links, so this tells about the target, not the link. The test for linked
// packages uses `lstat` for that reason.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list, the same as an empty directory. Names
// come in the order `readdir` returns them, so callers compare only counts, emptiness or lists of
// a single name.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// The result of the library call is dropped on purpose: the marker stays in `value` if the call
// wrote nothing. One comparison thus checks both that a lookup failed and that it left its output
// argument alone.
std::string lookup(const std::string& path) {
    std::string value = "<untouched>";
    vela::Uci::lookup(path, value);
    return value;
}

class UciTest : public ::testing::Test {
protected:
    // `mkdtemp` overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal. The parent of the save directory is created here but the save
    // directory itself is not, because the first saved change is expected to create it. The
    // directories are set through static calls and apply to the whole process, so they must be
    // pointed at the new tree before any test body runs.
    void SetUp() override {
        char tmpl[] = "/tmp/uci-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        configDir = root + "/config";
        saveDir = root + "/save/.uci";
        ::mkdir(configDir.c_str(), 0755);
        ::mkdir((root + "/save").c_str(), 0755);
        writeFile(configDir + "/application", kApplication);
        writeFile(configDir + "/proxy_config", kProxyConfig);
        writeFile(configDir + "/sonarc", kSonarc);
        vela::Uci::setConfigDirectory(configDir);
        vela::Uci::setSaveDirectory(saveDir);
        vela::UciCache::init();
    }

    // Removes the packages, the pending files and whatever else a test has put under `root`,
    // including fifos and links. `rm -rf` deletes a link itself and does not descend into its
    // target.
    void TearDown() override {
        const std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }

    std::string package(const std::string& name) const { return readFile(configDir + "/" + name); }
    // An empty result can also mean that there is no pending file; `hasPending` tells the two
    // apart.
    std::string pending(const std::string& name) const { return readFile(saveDir + "/" + name); }
    bool hasPending(const std::string& name) const { return exists(saveDir + "/" + name); }

    std::string root;
    std::string configDir;
    std::string saveDir;
};

// Guards a precondition of the failed-commit test, which caps file size at 512 bytes. A fixture
// shorter than the cap could be rewritten completely, the commit would succeed, and that test
// would no longer reach the failure it is about.
TEST_F(UciTest, FixturesAreLargerThanTheFileSizeLimitOfTheCommitFailureCheck) {
    for (const char* text : {kApplication, kProxyConfig, kSonarc})
        EXPECT_GT(std::string(text).size(), 512u);
}

TEST_F(UciTest, SetWithCommitWritesThePackageAndLeavesNothingPending) {
    ASSERT_TRUE(vela::Uci::set("application.main_config.playback_url", "http://x", true));

    const std::string text = package("application");
    const auto section = text.find("config application 'main_config'\n");
    const auto option = text.find("\toption playback_url 'http://x'\n");
    ASSERT_NE(section, std::string::npos) << text;
    ASSERT_NE(option, std::string::npos) << text;
    // Finding the line somewhere is not enough: the option has to stand after the header of its
    // own section and before the header of `storage`, otherwise it would belong to another
    // section.
    EXPECT_LT(section, option);
    EXPECT_LT(option, text.find("config application 'storage'"));
    EXPECT_FALSE(hasPending("application"));
    EXPECT_EQ("http://x", lookup("application.main_config.playback_url"));
}

TEST_F(UciTest, SavedChangeIsVisibleBeforeCommitAndCommittedWithTheNext) {
    ASSERT_TRUE(vela::Uci::set("application.main_config.playback_url", "http://x", false));

    EXPECT_EQ(kApplication, package("application"));
    // A pending line is the full path, an equals sign and the quoted value, ended by a newline.
    // The exact text matters because other tests write such lines by hand and expect them to be
    // replayed.
    EXPECT_EQ("application.main_config.playback_url='http://x'\n", pending("application"));
    EXPECT_EQ("http://x", lookup("application.main_config.playback_url"));

    // Commits a different option of the same package. The earlier `playback_url` change must go
    // into the package with it, since the pending file is gone afterwards and the change would
    // otherwise be lost.
    ASSERT_TRUE(vela::Uci::set("application.main_config.volume", "42", true));
    EXPECT_FALSE(hasPending("application"));
    const std::string text = package("application");
    EXPECT_NE(text.find("\toption playback_url 'http://x'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\toption volume '42'\n"), std::string::npos) << text;
}

TEST_F(UciTest, SaveDirectoryIsCreatedPrivate) {
    ASSERT_FALSE(exists(saveDir));
    ASSERT_TRUE(vela::Uci::set("application.main_config.volume", "1", false));
    struct stat st;
    ASSERT_EQ(0, ::stat(saveDir.c_str(), &st));
    // The mask drops the file type bits and keeps the nine permission bits, so the directory must
    // be open to its owner and to nobody else.
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(UciTest, CommitWritesTheCanonicalFormat) {
    // Mixes what the parser accepts: a `package` line, comments on their own line and at the end
    // of one, uneven blanks, bare words, and double quotes with an escaped quote inside.
    writeFile(configDir + "/small", "package small\n# dropped\nconfig  t   name # trailing\n"
                                    "  option a \"x\\\"y\"\n  list l one\n  list l 'two words'\nconfig t\n");
    // Positions count named sections of the type too. Section `name` is `@t[0]`, so `@t[1]` is the
    // anonymous one at the end of the file.
    ASSERT_TRUE(vela::Uci::set("small.@t[1].b", "it's", true));
    // The written form has a blank line before each section, a tab before each entry and single
    // quotes around values. A single quote inside a value closes the quoting, adds an escaped
    // quote and opens it again, so `it's` becomes `'it'\''s'`.
    EXPECT_EQ("\nconfig t 'name'\n"
              "\toption a 'x\"y'\n"
              "\tlist l 'one'\n"
              "\tlist l 'two words'\n"
              "\nconfig t\n"
              "\toption b 'it'\\''s'\n",
              package("small"));
}

TEST_F(UciTest, UnsafeSaveDirectoryOrPendingLinkIsRefused) {
    const std::string victim = root + "/victim";
    const std::string elsewhere = root + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    static const struct {
        const char* name;
        // Sets up the bad state in place of the missing save directory. The first case calls
        // `chmod` after `mkdir` because the umask would strip bits from the mode given to `mkdir`.
        std::function<void(const std::string& saveDir, const std::string& victim, const std::string& elsewhere)> plant;
        const char* logged; ///< followed by the save directory
    } cases[] = {
        {"writable by others", [](auto& dir, auto&, auto&) { ::mkdir(dir.c_str(), 0700), ::chmod(dir.c_str(), 0777); },
         "cannot use "},
        {"a link to a directory", [](auto& dir, auto&, auto& other) { ::symlink(other.c_str(), dir.c_str()); },
         "cannot use "},
        {"pending file is a link",
         [](auto& dir, auto& target, auto&) {
             ::mkdir(dir.c_str(), 0700);
             ::symlink(target.c_str(), (dir + "/application").c_str());
         },
         "cannot open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a save directory that does not exist yet, so what the previous case
        // planted is removed. For the linked directory this deletes only the link, and `elsewhere`
        // stays for the check below.
        ASSERT_EQ(0, std::system(("rm -rf '" + saveDir + "'").c_str()));
        writeFile(victim, "untouched\n");
        c.plant(saveDir, victim, elsewhere);
        vela::test::LogCapture logs;
        testing::internal::CaptureStderr();
        // The change is only saved, not committed, so the refusal must come from opening the save
        // directory or the pending file and not from writing the package.
        EXPECT_FALSE(vela::Uci::set("application.main_config.volume", "1", false));
        // Logged, never printed.
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // The expected text ends with the save directory. It therefore also matches the third
        // case, where the logged path goes on with the name of the pending file.
        EXPECT_EQ(1, logs.count(c.logged + saveDir, Poco::Message::PRIO_ERROR)) << logs.dump();
        // Had the pending link been followed, the change line would have been written into this
        // file. The next check is its counterpart for the linked directory, where a new pending
        // file would show up.
        EXPECT_EQ("untouched\n", readFile(victim));
        EXPECT_TRUE(listDir(elsewhere).empty());
        EXPECT_EQ(kApplication, package("application"));
    }
}

TEST_F(UciTest, AnonymousSectionsResolveByTypeAndPosition) {
    // Negative positions count from the end: with three proxies, -1 is 3 - 1 = 2 and -3 is 0. The
    // first positions out of range are 3 on one side and -4 on the other, and they fail instead of
    // wrapping round.
    static const struct {
        const char* path;
        const char* value;
    } cases[] = {
        {"proxy_config.@proxy[0].host", "proxy-one.example.invalid"},
        {"proxy_config.@proxy[1].host", "proxy-two.example.invalid"},
        {"proxy_config.@proxy[-1].host", "proxy-three.example.invalid"},
        {"proxy_config.@proxy[-3].host", "proxy-one.example.invalid"},
        {"proxy_config.@http[0].enable", "false"},
        {"proxy_config.@proxy[3].host", "<untouched>"},
        {"proxy_config.@proxy[-4].host", "<untouched>"},
        {"proxy_config.@nothing[0].host", "<untouched>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.value, lookup(c.path));
    }
}

TEST_F(UciTest, ChangeToAnAnonymousSectionIsRecordedByItsResolvedPosition) {
    ASSERT_TRUE(vela::Uci::set("proxy_config.@proxy[-1].port", "9999", false));
    ASSERT_TRUE(vela::Uci::deleteSection("proxy_config.@proxy[0]", false));
    // The position -1 is stored as 2, its value when the change was made. Stored as -1 it would
    // name a different section once a later change adds or removes a proxy. The order of the lines
    // counts as well: replayed after the delete, `@proxy[2]` would no longer exist.
    EXPECT_EQ("proxy_config.@proxy[2].port='9999'\n-proxy_config.@proxy[0]\n", pending("proxy_config"));
    // After the delete the former third proxy is the second.
    EXPECT_EQ("9999", lookup("proxy_config.@proxy[1].port"));
    // Two proxies are left, at positions 0 and 1, so the position under which the change was
    // recorded is now out of range.
    EXPECT_EQ("<untouched>", lookup("proxy_config.@proxy[2].port"));

    // The commit is triggered through an unrelated named section and has to carry both earlier
    // changes into the package.
    ASSERT_TRUE(vela::Uci::set("proxy_config.http.enable", "true", true));
    EXPECT_EQ("proxy-two.example.invalid", lookup("proxy_config.@proxy[0].host"));
    EXPECT_EQ("9999", lookup("proxy_config.@proxy[-1].port"));
}

TEST_F(UciTest, LookupFailuresLeaveTheOutputUntouched) {
    // Covers paths with too few or too many parts, empty parts, characters not allowed in names,
    // malformed or oversized positions, and well-formed paths that name nothing or name a list. A
    // caller can keep a default in the output variable and rely on it surviving each of these.
    static const char* const paths[] = {
        "",
        "application",
        "application.main_config",          // section only
        "sonarc.rtp_out.target",            // a list
        "missing.main_config.playback_url", // no such package
        "application.main_config.missing",
        "application.missing.playback_url",
        "application.main_config.playback_url=v", // value part
        "application..playback_url",
        ".main_config.playback_url",
        "application.main_config.playback_url.x",
        "application.main-config.playback_url",
        "application.main_config.playback url",
        "../config/application.main_config.playback_url",
        "app/lication.main_config.playback_url",
        "..",
        "proxy_config.@proxy.host",
        "proxy_config.@proxy[x].host",
        "proxy_config.@proxy[1.host",
        "proxy_config.@proxy[99999999999].host",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ("<untouched>", lookup(path));
    }
}

TEST_F(UciTest, BadWritesReturnFalseAndChangeNothing) {
    testing::internal::CaptureStderr();
    // Both files hold one entry per line, so a value containing a line break could not be kept on
    // its line.
    EXPECT_FALSE(vela::Uci::set("application.main_config.playback_url", "a\nb", true));
    EXPECT_FALSE(vela::Uci::set("application.main_config.playback_url", "a\rb", true));
    // The explicit length of 3 carries the NUL into the string. Built from the literal alone, the
    // value would stop at `a` and be perfectly valid.
    EXPECT_FALSE(vela::Uci::set("application.main_config.playback_url", std::string("a\0b", 3), true));
    EXPECT_FALSE(vela::Uci::set("application.missing.playback_url", "x", true));
    EXPECT_FALSE(vela::Uci::set("application.main_config.bad-name", "x", true));
    EXPECT_FALSE(vela::Uci::set("application.@application[5].volume", "1", true));
    // With a two-part path the value is the section type, and a type may not contain a blank.
    EXPECT_FALSE(vela::Uci::set("application.main_config", "bad type", true));
    EXPECT_FALSE(vela::Uci::set("../config/application.main_config.volume", "1", true));
    EXPECT_FALSE(vela::Uci::set("missing.main_config.volume", "1", true));
    EXPECT_FALSE(vela::Uci::setSection("application.main_config.volume", "t", true));
    EXPECT_FALSE(vela::Uci::setSection("application.@nothing[0]", "t", true));
    EXPECT_FALSE(vela::Uci::deleteSection("application.nothing", true));
    // The list has entries 0 to 2, so 3 is the first index past its end.
    EXPECT_FALSE(vela::Uci::deleteSection("sonarc.rtp_out.target=3", true));
    EXPECT_FALSE(vela::Uci::clearSection("application.main_config.volume", true));
    // Only a named section is created by clearing it when it does not exist; a position that
    // matches nothing gives no name to create and is refused.
    EXPECT_FALSE(vela::Uci::clearSection("application.@nothing[0]", true));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    EXPECT_EQ(kApplication, package("application"));
    EXPECT_EQ(kSonarc, package("sonarc"));
    EXPECT_FALSE(hasPending("application"));
    EXPECT_FALSE(hasPending("sonarc"));
    // A write to an unknown package must not create it, neither as a package file nor as a pending
    // file.
    EXPECT_FALSE(exists(configDir + "/missing"));
    EXPECT_FALSE(hasPending("missing"));
}

TEST_F(UciTest, SetOfATwoPartPathCreatesOrRetypesASection) {
    // The two-part path creates section `extra` with type `plugin`. The next call depends on this
    // pending change, because it sets an option in a section that the package file does not have
    // yet.
    ASSERT_TRUE(vela::Uci::set("application.extra", "plugin", false));
    ASSERT_TRUE(vela::Uci::set("application.extra.name", "x", false));
    ASSERT_TRUE(vela::Uci::setSection("application.storage", "store", true));
    EXPECT_EQ("x", lookup("application.@plugin[0].name"));
    // Retyping keeps the options: `storage` is now found under its new type, with the `cache_dir`
    // it had before.
    EXPECT_EQ("/tmp/player-cache", lookup("application.@store[-1].cache_dir"));
    const std::string text = package("application");
    EXPECT_NE(text.find("\nconfig store 'storage'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nconfig plugin 'extra'\n\toption name 'x'\n"), std::string::npos) << text;
}

TEST_F(UciTest, ClearSectionLeavesAnEmptySectionOfTypeSection) {
    ASSERT_TRUE(vela::Uci::clearSection("sonarc.rtp_out", false));
    // Without a commit the package keeps its text, while the lookup below already misses the
    // option because the pending clear is applied on reading.
    EXPECT_EQ(kSonarc, package("sonarc"));
    EXPECT_EQ("<untouched>", lookup("sonarc.rtp_out.enable"));

    ASSERT_TRUE(vela::Uci::clearSection("sonarc.rtp_out", true));
    const std::string text = package("sonarc");
    // Deleted and created again: the section now comes last.
    EXPECT_EQ(text.size() - 26, text.find("\nconfig section 'rtp_out'\n")) << text;
    EXPECT_EQ(text.find("'opus'"), std::string::npos) << text;
    EXPECT_EQ("48000", lookup("sonarc.audio.rate"));
    EXPECT_FALSE(hasPending("sonarc"));

    // A section that does not exist yet is created.
    ASSERT_TRUE(vela::Uci::clearSection("sonarc.fresh", true));
    EXPECT_NE(package("sonarc").find("\nconfig section 'fresh'\n"), std::string::npos);
}

TEST_F(UciTest, ClearSectionOfAnAnonymousSectionKeepsTheOthers) {
    ASSERT_TRUE(vela::Uci::clearSection("proxy_config.@proxy[0]", true));
    // The cleared section now has the type `section`, so it no longer counts as a proxy. The
    // former second and third proxies move to positions 0 and 1.
    EXPECT_EQ("<untouched>", lookup("proxy_config.@section[0].host"));
    EXPECT_EQ("proxy-two.example.invalid", lookup("proxy_config.@proxy[0].host"));
    EXPECT_EQ("proxy-three.example.invalid", lookup("proxy_config.@proxy[1].host"));
    // Position 0 shows that an anonymous section is emptied in its old place at the top of the
    // file, unlike a named one, which moves to the end.
    EXPECT_EQ(0u, package("proxy_config").find("\nconfig section\n\nconfig proxy\n"));
}

TEST_F(UciTest, DeleteSectionHonoursANumericValuePartOnLists) {
    // On a list the value part has to start with a number, and an equals sign with nothing after
    // it is refused even for a section. Neither may fall back to deleting the whole list or
    // section.
    EXPECT_FALSE(vela::Uci::deleteSection("sonarc.rtp_out.target=x", true));
    EXPECT_FALSE(vela::Uci::deleteSection("sonarc.rtp_out=", true));
    EXPECT_EQ(kSonarc, package("sonarc"));
    EXPECT_FALSE(hasPending("sonarc"));

    ASSERT_TRUE(vela::Uci::deleteSection("sonarc.rtp_out.target=1", false));
    // The index is recorded in quotes like any other value, and the leading minus marks the line
    // as a deletion.
    EXPECT_EQ("-sonarc.rtp_out.target='1'\n", pending("sonarc"));
    ASSERT_TRUE(vela::Uci::deleteSection("sonarc.rtp_out.codec=7", true)); // plain: value ignored
    const std::string text = package("sonarc");
    // Index 1 counts from zero, so the second address goes and its neighbours keep their order.
    // The deletion was only saved two calls earlier and reaches the package through the commit of
    // the `codec` deletion.
    EXPECT_NE(text.find("\tlist target '239.0.0.1'\n\tlist target '239.0.0.3'\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("239.0.0.2"), std::string::npos);
    EXPECT_EQ(text.find("codec"), std::string::npos);

    ASSERT_TRUE(vela::Uci::deleteSection("sonarc.audio=12", true)); // section: value ignored
    EXPECT_EQ(package("sonarc").find("config device"), std::string::npos);
}

// List indices are ints on every platform: one past INT32_MAX must not wrap
// into a negative index on the device's 32-bit long.
TEST(UciIndexTest, IndicesOutsideAnIntAreRefused) {
    // Held in 64 bits so that adding 1 for the first refused value does not overflow.
    const std::int64_t intMax = std::numeric_limits<std::int32_t>::max();
    static const struct {
        std::string value;
        bool ok;
        // Digits at the start are enough, so `12abc` gives 12, while `x1` and `-1` have no leading
        // digit and are refused. Cut down to 32 bits, 4294967297 would turn into 1, a
        // valid-looking index.
        int index;
    } cases[] = {
        {"0", true, 0},
        {"12abc", true, 12},
        {std::to_string(intMax), true, static_cast<int>(intMax)},
        {std::to_string(intMax + 1), false, 0},
        {"4294967297", false, 0}, // 2^32 + 1
        {"99999999999999999999", false, 0},
        {"-1", false, 0},
        {"x1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // No case can yield -7, so finding it afterwards proves that a refused text did not write
        // to the output.
        int index = -7;
        EXPECT_EQ(c.ok, vela::uci::leadingIndex(c.value, index));
        EXPECT_EQ(c.ok ? c.index : -7, index);
    }
}

TEST_F(UciTest, HugeListIndexChangesNothing) {
    // The first index fits an int but lies far past the three entries. The other two do not fit:
    // reduced to 32 bits, 2147483648 would become negative and 4294967297 would become 1, which
    // would delete the second target.
    for (const char* index : {"2147483647", "2147483648", "4294967297"}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(vela::Uci::deleteSection(std::string("sonarc.rtp_out.target=") + index, true));
        EXPECT_EQ(kSonarc, package("sonarc"));
        EXPECT_FALSE(hasPending("sonarc"));

        // The same change in the pending file is skipped.
        ::mkdir(saveDir.c_str(), 0700);
        // Written by hand because the call above refuses to record such a change. The commit of an
        // unrelated option then has to replay it, and must skip it without failing and without
        // touching the list.
        writeFile(saveDir + "/sonarc", std::string("-sonarc.rtp_out.target='") + index + "'\n");
        ASSERT_TRUE(vela::Uci::set("sonarc.audio.rate", "44100", true));
        const std::string text = package("sonarc");
        EXPECT_NE(text.find("\tlist target '239.0.0.1'\n\tlist target '239.0.0.2'\n\tlist target '239.0.0.3'\n"),
                  std::string::npos)
            << text;
        // The commit has changed the rate and dropped the comment, so the fixture is restored for
        // the exact comparison in the next round.
        writeFile(configDir + "/sonarc", kSonarc);
    }
}

TEST_F(UciTest, CommitThroughALinkedPackageWritesItsTarget) {
    const std::string overlay = root + "/overlay";
    ASSERT_EQ(0, ::mkdir(overlay.c_str(), 0755));
    writeFile(overlay + "/application", kApplication);
    ASSERT_EQ(0, ::unlink((configDir + "/application").c_str()));
    // The link target is relative and resolves from the directory that holds the link, not from
    // the working directory of the process.
    ASSERT_EQ(0, ::symlink("../overlay/application", (configDir + "/application").c_str()));

    ASSERT_TRUE(vela::Uci::set("application.main_config.volume", "42", true));
    struct stat st;
    ASSERT_EQ(0, ::lstat((configDir + "/application").c_str(), &st));
    // Replacing the path itself with a new file would have turned the link into a regular file and
    // left the overlay copy outdated.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(readFile(overlay + "/application").find("\toption volume '42'\n"), std::string::npos);
    EXPECT_EQ("42", lookup("application.main_config.volume"));
    // One name here and three in the configuration directory mean that the commit left no
    // additional file on either side of the link.
    EXPECT_EQ(std::vector<std::string>{"application"}, listDir(overlay));
    EXPECT_EQ(3u, listDir(configDir).size());
}

TEST_F(UciTest, ValuesReadBackByteIdentical) {
    // Values that could be taken for syntax: quotes, escapes, a comment sign, blanks at the edges
    // and text that looks like an option line, besides multi-byte UTF-8.
    static const char* const values[] = {
        "it's",
        "'",
        "''\\''",
        "\"double\" quotes",
        "back\\slash\\",
        "# not a comment",
        "  leading and trailing blanks  ",
        "tab\there",
        "utf-8: \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xb5",
        "option x 'y'",
        "",
    };
    // The first round tests the quoting of the pending file, the second that of the package.
    // Within the first round saves pile up without a commit, so the latest value for the same path
    // has to win.
    for (const bool commit : {false, true}) {
        for (const char* value : values) {
            SCOPED_TRACE(std::string(value) + (commit ? " (committed)" : " (pending)"));
            ASSERT_TRUE(vela::Uci::set("application.main_config.playback_url", value, commit));
            EXPECT_EQ(value, lookup("application.main_config.playback_url"));
            // An unrelated option is read each time to show that the quoting of the tested value
            // did not spill over into the rest of the section.
            EXPECT_EQ("80", lookup("application.main_config.volume"));
        }
    }
}

TEST_F(UciTest, FailedCommitReturnsFalseAndKeepsTheChangePending) {
    // The limit below applies to a whole process and a lowered hard limit cannot normally be
    // raised again, so the failure is provoked in a child. The child leaves through `_exit`, which
    // keeps it from running the rest of the test program and from deleting the shared directory in
    // `TearDown`.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The pending line of 48 bytes fits into 512 but the rewritten package does not, so saving
        // works and committing fails. With SIGXFSZ ignored, the oversized write returns an error
        // instead of killing the child.
        const rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::close(2); // the expected error report is not wanted in the test output
        ::_exit(vela::Uci::set("application.main_config.playback_url", "http://x", true) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 0 when `set` returned false, so 0 is the wanted result here.
    EXPECT_EQ(0, WEXITSTATUS(status)) << "set reported a failed commit as success";

    EXPECT_EQ(kApplication, package("application"));
    // Keeps only names containing `application`, so a partly written file left beside the package
    // under a similar name would show up. The count after it catches leftovers with any other
    // name.
    EXPECT_EQ(std::vector<std::string>({"application"}), [&] {
        std::vector<std::string> names;
        for (const auto& name : listDir(configDir))
            if (name.find("application") != std::string::npos)
                names.push_back(name);
        return names;
    }());
    EXPECT_EQ(3u, listDir(configDir).size());
    // The change was made by the child and is read by the parent, so it must have reached the disk
    // before the commit was tried. A later commit can still pick it up.
    EXPECT_EQ("application.main_config.playback_url='http://x'\n", pending("application"));
    EXPECT_EQ("http://x", lookup("application.main_config.playback_url"));
}

TEST_F(UciTest, MalformedPackageIsReportedAndNeverRewritten) {
    const std::string broken = "config application 'main_config'\n"
                               "\toption volume '80'\n"
                               "\toption playback_url 'http://unterminated\n"
                               "\toption log_level 'debug'\n";
    writeFile(configDir + "/application", broken);
    vela::test::LogCapture logs;

    std::string value = "<untouched>";
    EXPECT_FALSE(vela::Uci::lookup("application.main_config.volume", value));
    EXPECT_EQ("<untouched>", value);
    const std::string where = configDir + "/application:3:";
    EXPECT_EQ(1, logs.count(where, Poco::Message::PRIO_ERROR)) << logs.dump();
    EXPECT_EQ("uci", logs.records().at(0).logger);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(vela::Uci::set("application.main_config.volume", "1", true));
    EXPECT_FALSE(vela::Uci::set("application.main_config.volume", "1", false));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // One report each from the lookup and the two `set` calls, so every attempt reads the file
    // anew and logs the problem once.
    EXPECT_EQ(3, logs.count(where + " unterminated quote", Poco::Message::PRIO_ERROR)) << logs.dump();

    EXPECT_FALSE(vela::Uci::deleteSection("application.main_config", true));
    EXPECT_FALSE(vela::Uci::clearSection("application.main_config", true));
    EXPECT_FALSE(vela::Uci::setSection("application.other", "t", true));
    // Writing back only what could be parsed would drop the broken line and what follows it, so
    // the file has to stay byte for byte as it was.
    EXPECT_EQ(broken, package("application"));
    EXPECT_FALSE(hasPending("application"));
}

TEST_F(UciTest, PackageOrPendingFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
    // Opening a fifo for reading normally waits for a writer. There is none here, so a plain
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(0, ::mkfifo((configDir + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir((configDir + "/dir").c_str(), 0700));
    ::mkdir(saveDir.c_str(), 0700);
    ASSERT_EQ(0, ::mkfifo((saveDir + "/application").c_str(), 0600));
    testing::internal::CaptureStderr();
    // For the first two names the package itself is no regular file. For `application` the package
    // is fine and the pending file is the fifo, which has to stop reads and writes alike.
    for (const char* package : {"fifo", "dir", "application"}) {
        SCOPED_TRACE(package);
        vela::test::LogCapture logs;
        const std::string base = std::string(package) + ".main_config";
        EXPECT_EQ("<untouched>", lookup(base + ".volume"));
        EXPECT_FALSE(vela::Uci::set(base + ".volume", "1", true));
        EXPECT_FALSE(vela::Uci::setSection(base, "t", true));
        // One report for each of the three calls above, whichever of the two files is at fault.
        EXPECT_EQ(3, logs.count("is not a regular file", Poco::Message::PRIO_ERROR)) << logs.dump();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kApplication, package("application"));
}

TEST_F(UciTest, MalformedLinesAreNamed) {
    // Each problem starts with the line number and is appended directly to the path of the
    // package. The last case shows that blank lines are counted too.
    static const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"config t 'a'\noption x\n", ":2: expected 'option <name> <value>'"},
        {"option x 'y'\n", ":1: 'option' outside of a section"},
        {"config t 'a'\nlist bad-name 'y'\n", ":2: invalid option name 'bad-name'"},
        {"config t 'a b'\n", ":1: invalid section name 'a b'"},
        {"config 't#'\n", ":1: invalid section type 't#'"},
        {"config t\n\toption x \"open\n", ":2: unterminated quote"},
        {"config t\n\toption x y\\\n", ":2: unfinished escape at end of line"},
        {"\n\nsection t\n", ":3: unknown keyword 'section'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(configDir + "/broken", c.text);
        vela::test::LogCapture logs;
        // The requested change is valid and is not to be committed, so the refusal can only come
        // from reading the package.
        EXPECT_FALSE(vela::Uci::setSection("broken.z", "t", false));
        EXPECT_EQ(1, logs.count(configDir + "/broken" + c.problem)) << logs.dump();
        EXPECT_EQ(c.text, package("broken"));
    }
}

TEST_F(UciTest, PendingFileIsReplayedWithCareForDamage) {
    ::mkdir(saveDir.c_str(), 0700);
    // A complete change, one that no longer fits, and an append cut short.
    writeFile(saveDir + "/application", "application.main_config.volume='it'\\''s'\n"
                                        "-application.gone\n"
                                        "application.main_config.log_level='deb");
    // The first line is applied and the deletion of a missing section is skipped without spoiling
    // the rest. The last line has no newline and counts as an unfinished append, so `log_level`
    // keeps the value from the package.
    EXPECT_EQ("it's", lookup("application.main_config.volume"));
    EXPECT_EQ("information", lookup("application.main_config.log_level"));
    // The next save cuts the broken append off instead of continuing its line.
    ASSERT_TRUE(vela::Uci::set("application.main_config.crossfade_ms", "5", false));
    // The change that no longer fits stays recorded; only the unfinished tail is removed.
    // Appending straight after it would have joined two changes into one damaged line.
    EXPECT_EQ("application.main_config.volume='it'\\''s'\n"
              "-application.gone\n"
              "application.main_config.crossfade_ms='5'\n",
              pending("application"));
    EXPECT_EQ("5", lookup("application.main_config.crossfade_ms"));
    EXPECT_EQ("it's", lookup("application.main_config.volume"));

    // A change recorded for another package does not touch this one.
    writeFile(saveDir + "/application", "sonarc.main_config.volume='9'\n");
    EXPECT_EQ("80", lookup("application.main_config.volume"));

    writeFile(saveDir + "/application", "application.main_config.volume='1'\nnot a change\n");
    vela::test::LogCapture logs;
    // Here the bad line ends with a newline, so it is not an interrupted append but damage. The
    // whole pending file is refused, and not even the valid change before it is served.
    EXPECT_EQ("<untouched>", lookup("application.main_config.volume"));
    EXPECT_EQ(1, logs.count(saveDir + "/application:2: malformed change")) << logs.dump();
    EXPECT_FALSE(vela::Uci::deleteSection("application.storage", true));
    EXPECT_EQ(kApplication, package("application"));
}

TEST_F(UciTest, CacheReadsOnceAndStoresOnlyWhatWasWritten) {
    std::string value;
    ASSERT_TRUE(vela::UciCache::get("application.main_config.volume", value));
    EXPECT_EQ("80", value);
    // Changed behind the cache's back: the cached value is served.
    writeFile(configDir + "/application", "config application 'main_config'\n\toption volume '5'\n");
    ASSERT_TRUE(vela::UciCache::get("application.main_config.volume", value));
    EXPECT_EQ("80", value);
    // Forgetting the cached values is what makes the next `get` read the file again and see 5.
    vela::UciCache::clear();
    ASSERT_TRUE(vela::UciCache::get("application.main_config.volume", value));
    EXPECT_EQ("5", value);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(vela::UciCache::set("application.missing.volume", "7", true));
    testing::internal::GetCapturedStderr();
    value = "<untouched>";
    // A refused write must not leave its value in the cache, or readers would get a setting that
    // was never stored.
    EXPECT_FALSE(vela::UciCache::get("application.missing.volume", value));
    EXPECT_EQ("<untouched>", value);

    ASSERT_TRUE(vela::UciCache::set("application.main_config.volume", "9", false));
    writeFile(configDir + "/application", "config application 'main_config'\n\toption volume '5'\n");
    ASSERT_TRUE(vela::UciCache::get("application.main_config.volume", value));
    // The successful `set` has to replace the 5 cached by the earlier read, even though the change
    // is not committed.
    EXPECT_EQ("9", value);
}

TEST_F(UciTest, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
    constexpr int perWriter = 25;
    auto writer = [](const std::string& prefix, bool commitEach) {
        for (int i = 0; i < perWriter; ++i) {
            const std::string option = prefix + std::to_string(i);
            // The value equals the option name, so a lost or swapped write shows up in the final
            // lookups. With `commitEach` a writer commits at 0, 5, 10, 15 and 20 and only saves in
            // between, which mixes commits with appends from the others.
            if (!vela::Uci::set("application.storage." + option, option, commitEach && i % 5 == 0))
                return false;
        }
        return true;
    };
    // Forked before the threads start, because a child of a multi-threaded process gets only the
    // calling thread and could inherit a lock that nobody will release.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(writer("p", true) ? 0 : 1);

    // Each thread writes its own element, and both are read only after the joins, so no further
    // locking is needed.
    bool threadOk[2] = {false, false};
    std::thread a([&] { threadOk[0] = writer("a", true); });
    std::thread b([&] { threadOk[1] = writer("b", false); });
    // Both joins come before the next `ASSERT`, which returns from the test on failure. Destroying
    // a thread that is still joinable would terminate the program.
    a.join();
    b.join();
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(threadOk[0] && threadOk[1]);

    // Writer `b` never commits, and the others may leave saved changes behind after their last
    // commit. This commit collects them all before the 3 * 25 = 75 options are checked.
    ASSERT_TRUE(vela::Uci::set("application.storage.done", "1", true));
    EXPECT_FALSE(hasPending("application"));
    for (const char* prefix : {"p", "a", "b"}) {
        for (int i = 0; i < perWriter; ++i) {
            const std::string option = prefix + std::to_string(i);
            EXPECT_EQ(option, lookup("application.storage." + option));
        }
    }
}

} // namespace
