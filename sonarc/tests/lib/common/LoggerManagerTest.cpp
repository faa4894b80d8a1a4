// ctest-labels: threads
// ctest-batch
#include "common/LoggerManager.h"

#include "Eventually.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "SonarcPaths.h"
#include "TestDirectory.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

using vela::test::readTextFile;
using vela::test::writeTextFile;

namespace {

const auto kWatchTimeout = std::chrono::seconds(7);

int levelOf(const std::string& name) {
    return Poco::Logger::get(name).getLevel();
}

class LoggerManagerTest : public ::testing::Test {
protected:
    LoggerManagerTest() : runtimeDir(dir.path() + "/tmp/sonarc") {
        // Loggers of their own, so that other tests' loggers do not matter.
        for (const char* name : {"lm.api", "lm.api.x", "lm.api.x.y", "lm.main"}) {
            Poco::Logger::get(name).setLevel(Poco::Message::PRIO_INFORMATION);
        }
    }

    // The watcher's thread starts watching some time after construction:
    // until then changes go unseen. Its trace of another file shows it watches.
    bool watching() {
        const std::string probe = runtimeDir + "/probe";
        return vela::test::eventually(
            [&] {
                writeTextFile(probe, "x");
                return log.count("on file " + probe) > 0;
            },
            kWatchTimeout);
    }

    std::string properties() const { return runtimeDir + "/logging.properties"; }
    std::string names() const { return runtimeDir + "/logging_names.txt"; }

    vela::test::TestDirectory dir;
    vela::test::LogCapture log;
    const std::string runtimeDir;
};

TEST_F(LoggerManagerTest, NamesFileListsEveryLoggerUnderTheFixedHeader) {
    LoggerManager manager(runtimeDir);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_NOTICE);
    manager.dumpLoggerNames();

    std::string expected = readTextFile(sonarc::test::testSourceDir() + "/fixtures/logging_names_header.txt");
    ASSERT_FALSE(expected.empty());
    expected += "!ROOT = NOTICE\n";
    for (const std::string& name : manager.getLoggerNames()) {
        expected += "!" + name + "\n";
    }
    EXPECT_EQ(expected, readTextFile(names()));
    EXPECT_NE(std::string::npos, expected.find("\n!lm.api.x.y\n"));
}

TEST_F(LoggerManagerTest, RootLevelNames) {
    static const struct {
        int level;
        const char* name;
    } cases[] = {{1, "FATAL"},       {2, "CRITICAL"}, {3, "ERROR"}, {4, "WARNING"}, {5, "NOTICE"},
                 {6, "INFORMATION"}, {7, "DEBUG"},    {8, "TRACE"}, {0, "NONE"}};
    LoggerManager manager(runtimeDir);
    for (const auto& c : cases) {
        Poco::Logger::root().setLevel(c.level);
        manager.dumpLoggerNames();
        EXPECT_NE(std::string::npos, readTextFile(names()).find("\n!ROOT = " + std::string(c.name) + "\n")) << c.name;
    }
}

TEST_F(LoggerManagerTest, PlantedLinkIsReplacedNotFollowed) {
    LoggerManager manager(runtimeDir);
    const std::string victim = dir.file("victim");
    writeTextFile(victim, "keep\n");
    ASSERT_EQ(0, ::symlink(victim.c_str(), names().c_str()));
    manager.dumpLoggerNames();
    struct stat st {};
    ASSERT_EQ(0, ::lstat(names().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("keep\n", readTextFile(victim));
}

TEST_F(LoggerManagerTest, ParentLineAppliesBeforeItsChildren) {
    LoggerManager manager(runtimeDir);
    // Sorted key order puts the child's line after the parent's whatever the file order.
    writeTextFile(properties(), "lm.api.x.y = TRACE\nlm.api = WARNING\n");
    manager.reload();
    EXPECT_EQ(Poco::Message::PRIO_WARNING, levelOf("lm.api"));
    EXPECT_EQ(Poco::Message::PRIO_WARNING, levelOf("lm.api.x"));
    EXPECT_EQ(Poco::Message::PRIO_TRACE, levelOf("lm.api.x.y"));
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, levelOf("lm.main"));
    // The watcher may apply the file as well: look at the first walk only.
    const std::vector<std::string> texts = log.texts();
    const auto parent = std::find(texts.begin(), texts.end(), "setting logger 'lm.api' to level 'WARNING'...");
    const auto child = std::find(texts.begin(), texts.end(), "setting logger 'lm.api.x.y' to level 'TRACE'...");
    EXPECT_LT(parent, child) << log.dump();
    EXPECT_NE(texts.end(), child);
}

TEST_F(LoggerManagerTest, RootLineSetsEveryLoggerAndIsNotDescended) {
    LoggerManager manager(runtimeDir);
    writeTextFile(properties(), "ROOT = DEBUG\nROOT.lm = ERROR\n");
    manager.reload();
    for (const char* name : {"lm.api", "lm.api.x.y", "lm.main", "logmgr"}) {
        EXPECT_EQ(Poco::Message::PRIO_DEBUG, levelOf(name)) << name;
    }
    EXPECT_EQ(0, log.count("'ROOT.lm'"));
    manager.dumpLoggerNames();
    EXPECT_NE(std::string::npos, readTextFile(names()).find("\n!ROOT = DEBUG\n"));
}

TEST_F(LoggerManagerTest, BadLevelIsLoggedAndTheOtherLinesStillApply) {
    LoggerManager manager(runtimeDir);
    writeTextFile(properties(), "lm.api = LOUD\nlm.main = 7\n");
    manager.reload();
    EXPECT_LT(0, log.count("exception setting logger: logger='lm.api' code=0 "
                           "msg='Invalid argument: Not a valid log level: LOUD'",
                           Poco::Message::PRIO_ERROR))
        << log.dump();
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, levelOf("lm.api"));
    EXPECT_EQ(Poco::Message::PRIO_DEBUG, levelOf("lm.main"));
}

TEST_F(LoggerManagerTest, OddKeysNeitherBreakTheWalkNorStopTheOtherLines) {
    // A name of thirty thousand parts (as many as the largest file read
    // holds) is still a name; empty parts name no logger.
    std::string deep = "lm";
    while (deep.size() < 60000) {
        deep += ".z";
    }
    static const struct {
        std::string line;
        bool applied;
    } cases[] = {
        {"= ERROR\n", false},     {" = ERROR\n", false},        {".lm = ERROR\n", false},
        {"lm. = ERROR\n", false}, {"lm..api = ERROR\n", false}, {deep + " = ERROR\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        log.clear();
        LoggerManager manager(runtimeDir);
        Poco::Logger::get("lm.main").setLevel(Poco::Message::PRIO_INFORMATION);
        writeTextFile(properties(), c.line + "lm.main = DEBUG\n");
        manager.reload();
        EXPECT_EQ(Poco::Message::PRIO_DEBUG, levelOf("lm.main"));
        EXPECT_EQ(Poco::Message::PRIO_INFORMATION, levelOf("lm.api"));
        EXPECT_EQ(c.applied, log.count("to level 'ERROR'") > 0);
    }
}

TEST_F(LoggerManagerTest, UnreadableFileIsReported) {
    LoggerManager manager(runtimeDir);
    manager.reload();
    EXPECT_EQ(1, log.count("exception loading /tmp/sonarc/logging.properties", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(1, log.count("exception code=2 msg='File not found: " + properties() + "'")) << log.dump();
}

// What is no small regular file is not read at all: the reader would never
// end on a directory, a FIFO would hold the watcher until someone writes.
TEST_F(LoggerManagerTest, OnlyASmallRegularFileIsRead) {
    enum Kind { DIRECTORY, FIFO, LARGE, LIMIT, LINK };
    static const struct {
        const char* name;
        Kind kind;
        bool read;
    } cases[] = {
        {"directory", DIRECTORY, false}, {"fifo", FIFO, false},          {"64 KiB and one byte", LARGE, false},
        {"64 KiB", LIMIT, true},         {"link to a file", LINK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Poco::Logger::get("lm.main").setLevel(Poco::Message::PRIO_INFORMATION);
        // Made before the manager, whose watcher then leaves it alone.
        std::filesystem::create_directories(runtimeDir);
        const std::string line = "lm.main = DEBUG\n";
        switch (c.kind) {
        case DIRECTORY:
            ASSERT_EQ(0, ::mkdir(properties().c_str(), 0755));
            break;
        case FIFO:
            ASSERT_EQ(0, ::mkfifo(properties().c_str(), 0644));
            break;
        case LARGE:
        case LIMIT:
            writeTextFile(properties(), line + "#" + std::string(64 * 1024 - line.size() - 2, 'x') +
                                            (c.kind == LARGE ? "\n\n" : "\n"));
            break;
        case LINK:
            writeTextFile(dir.file("levels"), line);
            ASSERT_EQ(0, ::symlink(dir.file("levels").c_str(), properties().c_str()));
            break;
        }
        LoggerManager manager(runtimeDir);
        const auto started = std::chrono::steady_clock::now();
        manager.reload();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(c.read ? Poco::Message::PRIO_DEBUG : Poco::Message::PRIO_INFORMATION, levelOf("lm.main"));
        EXPECT_EQ(c.read ? 0 : 1, log.count("ignoring " + properties() + ": not a regular file of at most 65536 bytes",
                                            Poco::Message::PRIO_WARNING))
            << log.dump();
        EXPECT_EQ(0, log.count("exception loading")) << log.dump();
        std::filesystem::remove_all(properties());
    }
}

TEST_F(LoggerManagerTest, FileWrittenOrMovedInIsApplied) {
    LoggerManager manager(runtimeDir);
    ASSERT_TRUE(watching());
    writeTextFile(properties(), "lm.main = DEBUG\n");
    EXPECT_TRUE(vela::test::eventually([] { return levelOf("lm.main") == Poco::Message::PRIO_DEBUG; }, kWatchTimeout))
        << log.dump();

    // The write also raised a modification, whose reload must be done before
    // the file goes: events are handled one at a time, so a later event seen
    // means it is.
    ASSERT_TRUE(vela::test::eventually(
        [&] { return log.count("event 4 on file " + properties(), Poco::Message::PRIO_DEBUG) > 0; }, kWatchTimeout))
        << log.dump();
    writeTextFile(runtimeDir + "/sync.txt", "x");
    ASSERT_TRUE(vela::test::eventually(
        [&] { return log.count("ignoring event 1 on file " + runtimeDir + "/sync.txt") > 0; }, kWatchTimeout));

    // Deleting it changes nothing.
    ASSERT_EQ(0, std::remove(properties().c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Poco::Message::PRIO_DEBUG, levelOf("lm.main"));

    // An editor's save: written elsewhere, moved over the name.
    writeTextFile(dir.file("edited"), "lm.main = ERROR\n");
    ASSERT_EQ(0, std::rename(dir.file("edited").c_str(), properties().c_str()));
    EXPECT_TRUE(vela::test::eventually([] { return levelOf("lm.main") == Poco::Message::PRIO_ERROR; }, kWatchTimeout));
    EXPECT_LT(0, log.count("event 16 on file " + properties(), Poco::Message::PRIO_DEBUG)) << log.dump();

    // Moved away: no reload, hence no failed one.
    ASSERT_EQ(0, std::rename(properties().c_str(), dir.file("away").c_str()));
    writeTextFile(runtimeDir + "/other.txt", "x");
    EXPECT_TRUE(vela::test::eventually(
        [&] { return log.count("ignoring event 1 on file " + runtimeDir + "/other.txt") > 0; }, kWatchTimeout));
    EXPECT_EQ(0, log.count("exception loading")) << log.dump();
}

TEST_F(LoggerManagerTest, FilePresentAtStartIsNotApplied) {
    ::mkdir((dir.path() + "/tmp").c_str(), 0755);
    ::mkdir(runtimeDir.c_str(), 0755);
    writeTextFile(properties(), "lm.main = ERROR\n");
    LoggerManager manager(runtimeDir);
    ASSERT_TRUE(watching());
    manager.dumpLoggerNames();
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, levelOf("lm.main"));
}

} // namespace
