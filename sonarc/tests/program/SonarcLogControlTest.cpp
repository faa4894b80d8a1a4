// ctest-labels: threads program
// ctest-timeout: 300
#include "DeviceRoot.h"
#include "PeerProcess.h"
#include "SonarcRun.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;

namespace {

using namespace std::chrono_literals;

// Longest wait for a log line that follows a change of the level file. Each wait gets the full
// bound again, so a test with two waits may take up to 14 s.
const auto kApplied = 7s;

// Each test gets its own device root and its own running program. The tests change the level file
// under the root and read the effect from the program's log.
class SonarcLogControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        run = SonarcRun::withFixture(root);
        ASSERT_TRUE(run->waitForLog("opened alsa", 15s)) << run->describe();
    }
    void TearDown() override {
        // Runs after a failed assertion too, so each test also checks that the program still ends
        // with 0 on SIGTERM.
        run->process().sendSignal(SIGTERM);
        EXPECT_TRUE(run->waitForExit(10s).exitedWith(0)) << run->describe();
    }

    // Declared before the run, so it is destroyed after it: the folder outlives the program that
    // works in it.
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(SonarcLogControlTest, LevelFileWrittenInPlace) {
    root.writeFile("/tmp/sonarc/logging.properties", "main = DEBUG\n");
    EXPECT_TRUE(run->waitForLog("(F) []  setting logger 'main' to level 'DEBUG'...", kApplied)) << run->describe();
}

TEST_F(SonarcLogControlTest, LevelFileMovedIntoPlace) {
    // Written beside the watched folder first: the rename then puts a complete file in place in
    // one step, with no write to the final path itself.
    root.writeFile("/tmp/edited.properties", "main = DEBUG\n");
    ASSERT_EQ(0, std::rename(root.file("/tmp/edited.properties").c_str(),
                             root.file("/tmp/sonarc/logging.properties").c_str()));
    EXPECT_TRUE(run->waitForLog("setting logger 'main' to level 'DEBUG'...", kApplied)) << run->describe();
}

TEST_F(SonarcLogControlTest, BadLineIsReportedAndTheOthersApply) {
    root.writeFile("/tmp/sonarc/logging.properties", "logmgr = DEBUG\nmain = LOUD\n");
    EXPECT_TRUE(run->waitForLog("(E) []  exception setting logger: logger='main' code=0 "
                                "msg='Invalid argument: Not a valid log level: LOUD'",
                                kApplied))
        << run->describe();
    // The manager's own DEBUG line shows that "logmgr = DEBUG" took effect.
    EXPECT_TRUE(run->waitForLog("(D) [logmgr]  dumping current logger names...", kApplied)) << run->describe();
}

TEST_F(SonarcLogControlTest, OversizedOrMalformedFilesLeaveTheProgramRunning) {
    // 1 MiB of one unterminated line is not read; a file that is not text at
    // all is.
    root.writeFile("/tmp/sonarc/logging.properties", "main = " + std::string(1 << 20, 'x'));
    // The file has 7 + 1048576 bytes, far above the 65536 that the message names.
    EXPECT_TRUE(run->waitForLog("(W) [logmgr]  ignoring " + root.file("/tmp/sonarc/logging.properties") +
                                    ": not a regular file of at most 65536 bytes",
                                kApplied))
        << run->describe();
    // The length is given because the text starts with a NUL; without it the string would end up
    // empty.
    root.writeFile("/tmp/sonarc/logging.properties", std::string("\0\xff\n=\n\\", 6));
    root.writeFile("/tmp/sonarc/logging.properties", "logmgr = DEBUG\n");
    EXPECT_TRUE(run->waitForLog("(D) [logmgr]  dumping current logger names...", kApplied)) << run->describe();
}

} // namespace
