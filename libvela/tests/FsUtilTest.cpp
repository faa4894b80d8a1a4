// ctest-labels: portable
#include "FsUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

class FsUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fsutil-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }

    std::string dir;
};

TEST_F(FsUtilTest, ListDirGivesOnlyRegularFiles) {
    write("a.mp3", "x");
    write(".hidden", "");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir + "/a.mp3").c_str(), (dir + "/link.mp3").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);

    const auto names = FsUtil::listDir(dir);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.mp3", ".hidden"}));
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(FsUtilTest, UnreadablePathsGiveEmptyResults) {
    write("file", "x");
    EXPECT_TRUE(FsUtil::listDir(dir + "/missing").empty());
    EXPECT_TRUE(FsUtil::listDir(dir + "/file").empty());
    EXPECT_TRUE(FsUtil::listDir("").empty());
    EXPECT_EQ(FsUtil::readWholeFile(dir + "/missing"), "");
    EXPECT_EQ(FsUtil::readWholeFile(dir), "");
}

TEST_F(FsUtilTest, ReadWholeFileKeepsEveryByte) {
    std::string content("line1\r\nline2\n", 13);
    content += std::string("\0\xff\x01", 3);
    content += std::string(100000, 'z');
    write("data.bin", content);
    write("empty", "");
    EXPECT_EQ(FsUtil::readWholeFile(dir + "/data.bin"), content);
    EXPECT_EQ(FsUtil::readWholeFile(dir + "/empty"), "");
}

} // namespace
