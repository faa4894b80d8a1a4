// Children and their output, without and with a root folder.
#include "platform/Platform.h"

#include "DeviceRoot.h"

#include "Exception.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using sonarc::test::DeviceRoot;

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
        EXPECT_EQ(board.run(c.program, c.args), c.status);
    }
}

TEST(PlatformTest, ArgumentsReachTheChildUnsplit) {
    std::string output;
    EXPECT_EQ(Platform("").run("printf", {"<%s>", "a b", "$HOME", "c;d"}, output, 100), 0);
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
            board.run(c.program, {"x"});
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
        Platform("").run("sh", {"-c", "while :; do echo xxxxxxxxxxxxxxx; done"}, output, 1000);
        ADD_FAILURE() << "no exception";
    } catch (const vela::InputOutputException& e) {
        EXPECT_STREQ(e.what(), "output too large");
    }
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(output, "");
}

} // namespace
