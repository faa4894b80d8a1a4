// ctest-batch
#include "common/LossyLogChannel.h"

#include "SmallTmpfs.h"

#include "TestDirectory.h"
#include "PeerProcess.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <string>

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
        Poco::AutoPtr<LossyLogChannel> channel(new LossyLogChannel(file));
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

} // namespace
