// ctest-labels: portable
#include "common/RenameWriter.h"

#include "Exception.h"
#include "FsUtil.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::size_t entriesIn(const std::string& dir) {
    return FsUtil::listDir(dir).size();
}

TEST(RenameWriterTest, ReplacesContentWithoutLeavingTemporaries) {
    for (const Durability durability : {Durability::DISK, Durability::READERS}) {
        SCOPED_TRACE(durability == Durability::DISK ? "DISK" : "READERS");
        vela::test::TestDirectory dir;
        const std::string path = dir.path() + "/names.txt";
        writeFileByRename(path, "a much longer first content\n", durability);
        writeFileByRename(path, "short\n", durability);
        EXPECT_EQ(FsUtil::readWholeFile(path), "short\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(entriesIn(dir.path()), 1u);
    }
}

TEST(RenameWriterTest, ReplacesAPlantedLinkInsteadOfFollowingIt) {
    vela::test::TestDirectory dir;
    const std::string victim = dir.path() + "/victim";
    writeFileByRename(victim, "keep\n");
    const std::string path = dir.path() + "/names.txt";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    writeFileByRename(path, "new\n");

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(FsUtil::readWholeFile(victim), "keep\n");
}

TEST(RenameWriterTest, MissingFolderThrowsNamingThePath) {
    vela::test::TestDirectory dir;
    const std::string path = dir.path() + "/absent/names.txt";
    try {
        writeFileByRename(path, "x");
        FAIL() << "no exception";
    } catch (const vela::InputOutputException& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

} // namespace
