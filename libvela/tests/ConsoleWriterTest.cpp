// ctest-labels: threads
#include "ConsoleWriter.h"

#include "Eventually.h"
#include "TestDirectory.h"
#include "TestText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vela::ConsoleWriter;
using vela::test::eventually;
using vela::test::linesOf;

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

// A reader gone for good: the writes fail, the process lives on (no
// SIGPIPE), and every line is counted: a reader that comes back to the same
// FIFO is told how many it missed.
TEST(ConsoleWriterTest, AClosedPipeCostsTheLinesOnly) {
    vela::test::TestDirectory dir;
    const std::string path = dir.file("console");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    ::close(reader);
    {
        ConsoleWriter console(writer, 4);
        for (int i = 0; i < 100; ++i) {
            console.print(numbered(i));
        }
        ASSERT_TRUE(console.flush(Clock::now() + 10s));
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        console.print("back");
        ASSERT_TRUE(console.flush(Clock::now() + 10s));
    }
    char buffer[256];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "(100 lines dropped)\nback\n");
    ::close(reader);
    ::close(writer);
}

// A terminal whose reader is held takes a write and then blocks in it (it
// says it is writable while it has any room): neither a flush nor the end of
// the writer waits on it past their bounds.
TEST(ConsoleWriterTest, ATerminalNobodyReadsHoldsNoFlushAndNoEnd) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    auto console = std::make_unique<ConsoleWriter>(terminal, 1000);
    for (int i = 0; i < 1000; ++i) {
        console->print(numbered(i));
    }
    Clock::time_point started = Clock::now();
    EXPECT_FALSE(console->flush(started + 500ms));
    EXPECT_LT(Clock::now() - started, 2s);

    std::atomic<bool> ended{false};
    started = Clock::now();
    std::thread end([&] {
        console.reset();
        ended = true;
    });
    const bool endedInTime = eventually([&] { return ended.load(); }, ConsoleWriter::kFlushGrace + 2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Reading lets a blocked write go, so that a failing case ends.
    std::thread drain([&] {
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        while (!ended) {
            if (::read(master, buffer, sizeof buffer) <= 0) {
                std::this_thread::sleep_for(10ms);
            }
        }
    });
    end.join();
    drain.join();
    // A write left blocked fails now, and its thread ends; the terminal
    // stays open, as that thread may still be on it.
    ::close(master);
    EXPECT_TRUE(endedInTime);
    EXPECT_LT(took.count(), (ConsoleWriter::kFlushGrace + 1s) / 1ms);
}

} // namespace
