// ctest-batch
#include "common/LossyLogChannel.h"

#include "SmallTmpfs.h"

#include "TestDirectory.h"
#include "TestText.h"
#include "PeerProcess.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Poco::Message line(const std::string& text) {
    return Poco::Message("test", text, Poco::Message::PRIO_INFORMATION);
}

// A log file on a full file system: every line written meanwhile is lost
// and counted, never thrown at the caller, and once there is room again
// the log goes on after one line with the count, rotation or not.
TEST(LossyLogChannelTest, AFullDiskCostsCountedLinesOnly) {
    const struct {
        const char* name;
        const char* rotation;
    } cases[] = {
        {"no rotation", "never"},
        {"rotation at every line", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::test::TestDirectory dir;
        const sonarc::test::SmallTmpfs disk(dir.file("log"), 64);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.whyNot();
        }
        const std::string path = dir.file("log/test.log");
        Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
        file->setProperty("rotation", c.rotation);
        file->setProperty("archive", "number");
        file->setProperty("purgeCount", "2");
        Poco::AutoPtr<LossyLogChannel> channel(new LossyLogChannel(file, path));
        channel->open();
        disk.fill();
        for (int i = 0; i < 20; ++i) {
            EXPECT_NO_THROW(channel->log(line("lost " + std::to_string(i) + " " + std::string(100, 'l'))));
        }
        disk.freeSpace();
        EXPECT_NO_THROW(channel->log(line("after the fill")));
        channel->close();
        // A rotation at every line puts the count in the archive.
        const std::string text = vela::test::readTextFile(path + ".0") + vela::test::readTextFile(path);
        EXPECT_EQ(text, "20 log lines lost: the log file could not be written\nafter the fill\n");
    }
}

// The disk fills in the middle of a line: the line stays cut, and the count
// after it starts on a line of its own.
TEST(LossyLogChannelTest, TheCountAfterACutLineStartsALineOfItsOwn) {
    vela::test::TestDirectory dir;
    const sonarc::test::SmallTmpfs disk(dir.file("log"), 64);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.whyNot();
    }
    const std::string path = dir.file("log/test.log");
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
    Poco::AutoPtr<LossyLogChannel> channel(new LossyLogChannel(file, path));
    channel->open();
    // The file's first page is taken before the fill: the lines after it
    // fill that page, and the one that does not fit is cut.
    channel->log(line("before the fill"));
    disk.fill();
    const auto lostLine = [](int i) { return "lost " + std::to_string(i) + " " + std::string(1000, 'l'); };
    for (int i = 0; i < 20; ++i) {
        EXPECT_NO_THROW(channel->log(line(lostLine(i))));
    }
    disk.freeSpace();
    EXPECT_NO_THROW(channel->log(line("after the fill")));
    channel->close();

    const std::vector<std::string> lines = vela::test::linesOf(vela::test::readTextFile(path));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "before the fill");
    EXPECT_EQ(lines.back(), "after the fill");
    const std::size_t written = lines.size() - 4; // whole lines before the cut one
    ASSERT_LT(written, 20u);
    for (std::size_t i = 0; i < written; ++i) {
        EXPECT_EQ(lines[1 + i], lostLine(static_cast<int>(i)));
    }
    const std::string cut = lines[1 + written];
    const std::string whole = lostLine(static_cast<int>(written));
    EXPECT_FALSE(cut.empty());
    EXPECT_LT(cut.size(), whole.size());
    EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << cut;
    EXPECT_EQ(lines[lines.size() - 2],
              std::to_string(20 - written) + " log lines lost: the log file could not be written");
}

} // namespace
