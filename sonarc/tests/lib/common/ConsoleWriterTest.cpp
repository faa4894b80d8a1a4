// ctest-labels: threads
#include "common/ConsoleWriter.h"
#include "TestText.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using vela::test::linesOf;

namespace {

using namespace std::chrono_literals;
using vela::test::eventually;

/// A pipe whose reader the test drives; both ends closed at the end.
struct Pipe {
    Pipe() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        closeReader();
        ::close(fds[1]);
    }
    int writer() const { return fds[1]; }
    void closeReader() {
        if (fds[0] >= 0) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    /// Fills the pipe to the brim, as a reader that stopped reading leaves it.
    void fill() {
        const int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, '.');
        while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, flags);
    }
    /// Whatever waits in the pipe now.
    std::string drain() {
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    int fds[2] = {-1, -1};
};

std::string numbered(int index) {
    return "line " + std::to_string(index) + " " + std::string(200, 'x');
}

// A reader that stops reading holds no caller: the lines it cannot take are
// dropped, and once it reads again every line printed is either there, in
// order, or counted where it went missing.
TEST(ConsoleWriterTest, AnUnreadOutputCostsLinesThatAreCountedOnceItDrains) {
    Pipe pipe;
    pipe.fill();
    ConsoleWriter console(pipe.writer(), 16);
    const int printed = 2000;
    for (int i = 0; i < printed; ++i) {
        console.print(numbered(i));
    }
    std::string seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen += pipe.drain();
            return seen.find(" dropped)\n") != std::string::npos;
        },
        10s));
    console.print("after the drain");
    ASSERT_TRUE(eventually(
        [&] {
            seen += pipe.drain();
            return seen.find("after the drain\n") != std::string::npos;
        },
        10s));

    const std::regex note(R"(\((\d+) lines? dropped\))");
    int next = 0;
    int dropped = 0;
    int notes = 0;
    for (const std::string& line : linesOf(seen.substr(seen.find_first_not_of('.')))) {
        std::smatch match;
        if (std::regex_match(line, match, note)) {
            dropped += std::stoi(match[1]);
            next += std::stoi(match[1]);
            ++notes;
        } else if (next < printed) {
            ASSERT_EQ(line, numbered(next)) << "after " << dropped << " dropped";
            ++next;
        } else {
            EXPECT_EQ(line, "after the drain");
            ++next;
        }
    }
    EXPECT_EQ(next, printed + 1);
    EXPECT_GT(dropped, 0);
    EXPECT_GE(notes, 1);
}

// Destroyed while nobody reads: the lines left are dropped after the grace.
TEST(ConsoleWriterTest, DestroyingItOverAnUnreadOutputReturns) {
    Pipe pipe;
    pipe.fill();
    {
        ConsoleWriter console(pipe.writer(), 16);
        for (int i = 0; i < 1000; ++i) {
            console.print(numbered(i));
        }
    }
    EXPECT_EQ(pipe.drain().find("line "), std::string::npos);
}

// A reader gone for good: the writes fail, the process lives on (no SIGPIPE).
TEST(ConsoleWriterTest, AClosedPipeCostsTheLinesOnly) {
    Pipe pipe;
    pipe.closeReader();
    {
        ConsoleWriter console(pipe.writer(), 4);
        for (int i = 0; i < 100; ++i) {
            console.print(numbered(i));
        }
    }
    SUCCEED();
}

} // namespace
