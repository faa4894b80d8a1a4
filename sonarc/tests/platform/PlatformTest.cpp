// Children and their output, without and with a root folder.
#include "platform/Platform.h"

#include "platform/ChildProcess.h"
#include "platform/HelperCut.h"

#include "DeviceRoot.h"

#include "Exception.h"
#include "QuotedText.h"

#include "Eventually.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using Clock = std::chrono::steady_clock;

/// Whether `pid` runs: not gone, and not dead waiting to be reaped.
/// Whether /proc still lists `pid`: running, or dead and not reaped.
bool listed(int pid) {
    struct stat info {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

TEST(PlatformTest, ChildStatusIsTheExitCodeOr128PlusTheSignal) {
    const Platform board("");
    const struct {
        const char* program;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"true", {}, 0},
        {"false", {}, 1},
        {"sh", {"-c", "exit 7"}, 7},
        {"sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args.back()));
        EXPECT_EQ(board.runToCompletion(c.program, c.args), c.status);
    }
}

TEST(PlatformTest, ArgumentsReachTheChildUnsplit) {
    std::string output;
    EXPECT_EQ(Platform("").run("printf", {"<%s>", "a b", "$HOME", "c;d"}, output, 100, 5s), 0);
    EXPECT_EQ(output, "<a b><$HOME><c;d>");
}

TEST(PlatformTest, ProgramsThatCannotStartThrow) {
    DeviceRoot root;
    root.writeFile("/usr/bin/not-executable", "#!/bin/sh\n", 0644);
    const Platform board(root.path());
    const struct {
        const char* program;
        std::string text;
    } cases[] = {
        {"/usr/bin/nosuch", "cannot start '" + root.file("/usr/bin/nosuch") + "': No such file or directory"},
        {"/usr/bin/not-executable", "cannot start '" + root.file("/usr/bin/not-executable") + "': Permission denied"},
        {"not-executable", "cannot start 'not-executable': No such file or directory"},
        {"sh", "cannot start 'sh': No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            board.runToCompletion(c.program, {"x"});
            ADD_FAILURE() << "started";
        } catch (const vela::InputOutputException& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // Recorded as attempted, as the device would have tried them.
    EXPECT_EQ(root.calls().front(), "exec /usr/bin/nosuch x");
}

// A process that ignores SIGPIPE passes that on to its children; a tool that
// never stops writing must still end when we stop reading.
TEST(PlatformTest, AnEndlessWriterEndsWhenItsOutputIsTooLarge) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::string output = "old";
    try {
        Platform("").run("sh", {"-c", "while :; do echo xxxxxxxxxxxxxxx; done"}, output, 1000, 5s);
        ADD_FAILURE() << "no exception";
    } catch (const vela::InputOutputException& e) {
        EXPECT_STREQ(e.what(), "output too large");
    }
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(output, "");
}

// A tool that hangs, or leaves something behind that holds its output open,
// must not hold its caller past the deadline, and nothing it started survives.
TEST(PlatformTest, ChildrenRunningAtTheDeadlineAreKilledWithWhatTheyStarted) {
    vela::test::TestDirectory dir;
    const std::string pidFile = dir.file("pid");
    const struct {
        const char* name;
        std::string script;
        bool timesOut;
    } cases[] = {
        {"sleeps", "sleep 30 & echo $! > '" + pidFile + "'; wait", true},
        {"output closed, sleeps", "exec > /dev/null; sleep 30 & echo $! > '" + pidFile + "'; wait", true},
        {"exits, its child holds the output", "sleep 30 & echo $! > '" + pidFile + "'", true},
        {"answers in time", "sleep 0.2 & echo $! > '" + pidFile + "'; wait; echo done", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pidFile.c_str());
        std::string output = "old";
        const Clock::time_point start = Clock::now();
        try {
            EXPECT_EQ(Platform("").run("sh", {"-c", c.script}, output, 1000, 1500ms), 0);
            EXPECT_FALSE(c.timesOut) << "no exception";
            EXPECT_EQ(output, "done\n");
        } catch (const vela::InputOutputException& e) {
            EXPECT_TRUE(c.timesOut) << e.what();
            EXPECT_STREQ(e.what(), "timeout");
            EXPECT_EQ(output, "");
        }
        const auto elapsed = Clock::now() - start;
        if (c.timesOut) {
            EXPECT_GE(elapsed, 1500ms);
            EXPECT_LT(elapsed, 2500ms);
        } else {
            EXPECT_LT(elapsed, 1500ms);
        }
        const std::string pid = vela::test::readTextFile(pidFile);
        ASSERT_FALSE(pid.empty());
        // The kill is sent, not awaited, for an orphan.
        EXPECT_TRUE(vela::test::eventually([&] { return !vela::test::processRunning(std::stoi(pid)); }, 1s));
    }
}

// A service script that hangs must not hold its caller past its time-out,
// and nothing it started survives it.
TEST(PlatformTest, HelpersRunningAtTheirTimeOutAreKilledWithTheirProcessGroup) {
    vela::test::TestDirectory dir;
    const std::string pidFile = dir.file("pid");
    const struct {
        const char* name;
        std::string script;
        std::optional<int> status; // none: killed at the time-out
    } cases[] = {
        {"sleeps", "sleep 30 & echo $! > '" + pidFile + "'; wait", std::nullopt},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > '" + pidFile + "'; wait", std::nullopt},
        {"ends in time", "sleep 0.2 & echo $! > '" + pidFile + "'; wait; exit 3", 3},
        {"prints without end", "yes & echo $! > '" + pidFile + "'; wait", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pidFile.c_str());
        const Clock::time_point start = Clock::now();
        try {
            EXPECT_EQ(Platform("").run("sh", {"-c", c.script}, 1500ms), c.status);
        } catch (const HelperTimeoutException& e) {
            EXPECT_FALSE(c.status) << e.what();
        }
        const auto elapsed = Clock::now() - start;
        EXPECT_LT(elapsed, 2500ms);
        if (!c.status) {
            EXPECT_GE(elapsed, 1500ms);
        }
        const std::string pid = vela::test::readTextFile(pidFile);
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(vela::test::eventually([&] { return !vela::test::processRunning(std::stoi(pid)); }, 1s));
    }
}

// What a helper writes on its standard output and error goes into the log,
// one record per line, quoted; a long line is cut and its length told.
TEST(PlatformTest, HelperOutputReachesTheLogLineByLineQuoted) {
    const Platform board("");
    const std::string script =
        "echo one; printf '\\ttwo\\033\\n' >&2; head -c 5000 /dev/zero | tr '\\000' a; echo; printf 'last'";
    const std::vector<std::string> expected = {
        "helper 'sh' wrote 'one'",
        "helper 'sh' wrote '" + vela::quotedText("\ttwo\x1b") + "'",
        "helper 'sh' wrote '" + vela::quotedText(std::string(5000, 'a')) + "'",
        "helper 'sh' wrote 'last'",
    };
    const std::function<int()> runs[] = {
        [&] {
            return board.runToCompletion("sh", {"-c", script});
        },
        [&] {
            return board.run("sh", {"-c", script}, 5s);
        },
    };
    for (const auto& run : runs) {
        vela::test::LogCapture log;
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(log.texts("device"), expected) << log.dump();
    }
}

// A service script may start a daemon that keeps the script's outputs: it
// writes on after the script has ended, more than a pipe holds, neither
// killed nor blocked, and the caller does not wait for it.
TEST(PlatformTest, WhatAHelperLeavesRunningWritesOnAndIsNotWaitedFor) {
    vela::test::TestDirectory dir;
    const std::string done = dir.file("done");
    const std::string daemon = dir.file("daemon.pid");
    const std::string script = "(sleep 1; echo late; head -c 300000 /dev/zero; echo late >&2; echo ok > '" + done +
                               "'; sleep 10) & echo $! > '" + daemon + "'; echo started";
    const Platform board("");
    const struct {
        const char* name;
        std::function<int()> run;
    } runs[] = {
        {"helper",
         [&] {
             return board.run("sh", {"-c", script}, 5s);
         }},
        {"run to completion",
         [&] {
             return board.runToCompletion("sh", {"-c", script});
         }},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        std::remove(done.c_str());
        vela::test::LogCapture log;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(r.run(), 0);
        // Not held by the daemon, which keeps the outputs for seconds.
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(log.texts("device"), std::vector<std::string>{"helper 'sh' wrote 'started'"}) << log.dump();
        EXPECT_TRUE(vela::test::eventually([&] { return vela::test::readTextFile(done) == "ok\n"; }, 10s));
        const std::string pid = vela::test::readTextFile(daemon);
        if (!pid.empty()) {
            ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

// A child not waited for is reaped once it ends, whether or not another is
// started later; the waits meanwhile keep their own children's statuses.
TEST(PlatformTest, LaunchedChildrenAreReapedOnceTheyEnd) {
    vela::test::TestDirectory dir;
    const Platform board("");
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"ends at once", "exit 0"},
        {"ends later", "sleep 0.5"},
        {"killed", "kill -KILL $$"},
    };
    std::vector<std::string> pidFiles;
    for (const auto& c : cases) {
        pidFiles.push_back(dir.file(std::string(c.name) + ".pid"));
        board.launch("sh", {"-c", "echo $$ > '" + pidFiles.back() + ".tmp' && mv '" + pidFiles.back() + ".tmp' '" +
                                      pidFiles.back() + "'; " + c.script});
    }
    EXPECT_EQ(board.run("sh", {"-c", "sleep 0.2; exit 5"}, 5s), 5);
    EXPECT_EQ(board.runToCompletion("sh", {"-c", "exit 6"}), 6);
    for (std::size_t i = 0; i < pidFiles.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string pid;
        ASSERT_TRUE(vela::test::eventually([&] { return !(pid = vela::test::readTextFile(pidFiles[i])).empty(); }, 5s));
        EXPECT_TRUE(vela::test::eventually([&] { return !listed(std::stoi(pid)); }, 5s)) << "pid " << pid;
    }
}

// The log is world-readable: a password across the cut of a long line leaves
// none of its characters there.
TEST(PlatformTest, APasswordAcrossTheCutOfAHelperLineIsMasked) {
    const std::string password = "QXZVKJWQXZVK";
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } forms[] = {
        {"URL", "http://user:", "@host/live.mp3"},
        {"JSON member", R"({"user":"u","password":")", R"("})"},
    };
    const Platform board("");
    for (const auto& form : forms) {
        for (std::size_t offset = 2036; offset <= 2050; ++offset) {
            SCOPED_TRACE(std::string(form.name) + " at " + std::to_string(offset));
            const std::string line = std::string(offset - form.before.size(), 'a') + form.before + password +
                                     form.after + std::string(100, 'b');
            vela::test::LogCapture log;
            EXPECT_EQ(board.run("sh", {"-c", "printf '%s\\n' \"$0\"", line}, 5s), 0);
            const std::vector<std::string> lines = log.texts("device");
            ASSERT_EQ(lines.size(), 1u) << log.dump();
            EXPECT_EQ(lines[0].find_first_of(password), std::string::npos) << lines[0].substr(2000);
            EXPECT_NE(lines[0].find("(" + std::to_string(line.size()) + " bytes)"), std::string::npos);
        }
    }
}

// A helper that writes a lot is read as it writes: it ends in its time, and
// what reaches the log is bounded, the rest counted.
TEST(PlatformTest, AHelperWritingALotIsNotHeldAndItsLogIsBounded) {
    const Platform board("");
    vela::test::LogCapture log;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(board.run("sh", {"-c", "yes | head -c 10000000"}, 10s), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    const std::vector<std::string> lines = log.texts("device");
    ASSERT_EQ(lines.size(), kLoggedHelperBytes / 2 + 1);
    EXPECT_EQ(lines.front(), "helper 'sh' wrote 'y'");
    EXPECT_EQ(lines.back(),
              "helper 'sh': " + std::to_string(10000000 - kLoggedHelperBytes) + " more bytes of output not logged");
}

// A stop that cannot wait ends the helpers it waits for, with what they
// started, but never a run that must not be cut (the update client's).
TEST(PlatformTest, EndingHungHelpersSparesARunToCompletion) {
    vela::test::TestDirectory dir;
    const std::string helperPid = dir.file("helper.pid");
    const std::string uncutPid = dir.file("uncut.pid");
    const Platform board("");
    int helperStatus = -1;
    int uncutStatus = -1;
    // A helper left running would throw "timeout" after 20 s: the status stays -1.
    std::thread helper([&] {
        try {
            helperStatus = board.run("sh", {"-c", "sleep 30 & echo $! > '" + helperPid + "'; wait"}, 20s);
        } catch (const vela::InputOutputException&) {
        }
    });
    std::thread uncut([&] {
        uncutStatus = board.runToCompletion("sh", {"-c", "sleep 2 & echo $! > '" + uncutPid + "'; wait; exit 3"});
    });
    const bool bothStarted = vela::test::eventually(
        [&] { return !vela::test::readTextFile(helperPid).empty() && !vela::test::readTextFile(uncutPid).empty(); },
        5s);
    Platform::endHungHelpers();
    helper.join();
    uncut.join();
    ASSERT_TRUE(bothStarted);
    EXPECT_EQ(helperStatus, 128 + SIGKILL);
    EXPECT_TRUE(vela::test::eventually(
        [&] { return !vela::test::processRunning(std::stoi(vela::test::readTextFile(helperPid))); }, 1s));
    EXPECT_EQ(uncutStatus, 3);
}

// A cut set while they run ends the helpers of its scope as their time-out
// does; an install run to completion, and a helper outside the scope, go on.
TEST(PlatformTest, AHelperCutEndsTheHelpersOfItsScopeAsAtTheirTimeOut) {
    vela::test::TestDirectory dir;
    const std::string cutPid = dir.file("cut.pid");
    const Platform board("");
    HelperCut cut;
    bool timedOut = false;
    Clock::time_point cutEnded;
    int uncutStatus = -1;
    int outsideStatus = -1;
    std::thread scoped([&] {
        const HelperCut::Scope scope(cut);
        try {
            board.run("sh", {"-c", "sleep 30 & echo $! > '" + cutPid + "'; wait"}, 20s);
        } catch (const HelperTimeoutException&) {
            timedOut = true;
        }
        cutEnded = Clock::now();
        uncutStatus = board.runToCompletion("sh", {"-c", "sleep 0.5; exit 3"});
    });
    std::thread outside([&] { outsideStatus = board.run("sh", {"-c", "sleep 1.5; exit 4"}, 20s); });
    const bool started = vela::test::eventually([&] { return !vela::test::readTextFile(cutPid).empty(); }, 5s);
    const Clock::time_point deadline = Clock::now() + 300ms;
    cut.at(deadline);
    scoped.join();
    outside.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(timedOut);
    EXPECT_GE(cutEnded, deadline);
    EXPECT_LT(cutEnded, deadline + 1s);
    EXPECT_TRUE(vela::test::eventually(
        [&] { return !vela::test::processRunning(std::stoi(vela::test::readTextFile(cutPid))); }, 1s));
    EXPECT_EQ(3, uncutStatus);
    EXPECT_EQ(4, outsideStatus);
}

} // namespace
