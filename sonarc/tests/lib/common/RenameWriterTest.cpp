// ctest-labels: portable
#include "common/RenameWriter.h"

#include "Exception.h"
#include "FsUtil.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests expect 1 here after several writes to one name, so a temporary entry left beside the
// target would show up as a second one.
std::size_t entriesIn(const std::string& dir) {
    return FsUtil::listDir(dir).size();
}

// The mask 0777 keeps the permission bits and drops the file type. A failed stat gives 0, which
// matches none of the modes expected in these tests, so a missing file fails the comparison. stat
// follows links, so for a link this is the target's mode.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
}

TEST(RenameWriterTest, ReplacesContentWithoutLeavingTemporaries) {
    for (const Durability durability : {Durability::DISK, Durability::READERS}) {
        SCOPED_TRACE(durability == Durability::DISK ? "DISK" : "READERS");
        vela::test::TestDirectory dir;
        const std::string path = dir.path() + "/names.txt";
        writeFileByRename(path, "a much longer first content\n", durability);
        // The second content is shorter on purpose: writing over the old bytes in place without
        // truncating would leave the tail of the first content behind.
        writeFileByRename(path, "short\n", durability);
        EXPECT_EQ(FsUtil::readWholeFile(path), "short\n");
        EXPECT_EQ(modeOf(path), 0644u);
        EXPECT_EQ(entriesIn(dir.path()), 1u);
    }
}

// A file holding a secret is its owner's only, also where it replaces a
// readable one.
TEST(RenameWriterTest, AnOwnerOnlyFileStaysSoOverAReadableOne) {
    vela::test::TestDirectory dir;
    const std::string path = dir.path() + "/secret.json";
    writeFileByRename(path, "readable\n");
    ASSERT_EQ(modeOf(path), 0644u);
    // The first pass replaces a 0644 file, the second one that is already 0600; both must end at
    // 0600.
    for (int pass = 0; pass < 2; ++pass) {
        writeFileByRename(path, "secret\n", Durability::DISK, 0600);
        EXPECT_EQ(modeOf(path), 0600u);
    }
    EXPECT_EQ(FsUtil::readWholeFile(path), "secret\n");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(RenameWriterTest, ReplacesAPlantedLinkInsteadOfFollowingIt) {
    vela::test::TestDirectory dir;
    const std::string victim = dir.path() + "/victim";
    writeFileByRename(victim, "keep\n");
    const std::string path = dir.path() + "/names.txt";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    writeFileByRename(path, "new\n");

    // lstat looks at the name itself. stat would follow a link that is still there and report the
    // victim, a regular file, so the check would pass wrongly.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(FsUtil::readWholeFile(victim), "keep\n");
}

// A stored secret that an earlier version left readable becomes its
// owner's only; a planted link's target is not touched.
TEST(RenameWriterTest, RestrictToOwnerTakesOnlyAStoredFilesOtherBits) {
    vela::test::TestDirectory dir;
    const std::string victim = dir.path() + "/victim";
    writeFileByRename(victim, "keep\n", Durability::DISK, 0664);
    const std::string link = dir.path() + "/link.json";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string stored = dir.path() + "/stored.json";
    // What is expected is the mode without its group and other bits: 0644 becomes 0600, while 0400
    // stays 0400 because the owner gains no write permission.
    const struct {
        const char* name;
        unsigned mode;
        unsigned expected;
    } cases[] = {
        {"readable by all", 0644, 0600},
        {"writable by the group", 0660, 0600},
        {"owner's only", 0600, 0600},
        {"owner may only read", 0400, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileByRename(stored, "secret\n", Durability::DISK, c.mode);
        restrictToOwner(stored);
        EXPECT_EQ(modeOf(stored), c.expected);
    }
    restrictToOwner(link);
    // A missing file must be passed over quietly; an exception here would fail the test.
    restrictToOwner(dir.path() + "/absent.json");
    EXPECT_EQ(modeOf(victim), 0664u);
}

TEST(RenameWriterTest, MissingFolderThrowsNamingThePath) {
    vela::test::TestDirectory dir;
    const std::string path = dir.path() + "/absent/names.txt";
    try {
        writeFileByRename(path, "x");
        // Reached only when nothing was thrown.
        FAIL() << "no exception";
    } catch (const vela::InputOutputException& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

} // namespace
