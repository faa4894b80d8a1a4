// ctest-labels: threads
#include "MediaLibraryLog.h"

#include "ConsoleWriter.h"
#include "LibraryInit.h"

#include "TestText.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vela::ConsoleWriter;

const AVClass* decoderClass() {
    static const AVClass avClass = [] {
        AVClass made{};
        made.class_name = "mp3float";
        made.item_name = av_default_item_name;
        made.version = LIBAVUTIL_VERSION_INT;
        return made;
    }();
    return &avClass;
}

/// What FFmpeg hands its log: an object whose first field is its class.
struct Decoder {
    const AVClass* avClass = decoderClass();
};

/// FFmpeg's log into a pipe for one test; FFmpeg's default and level after.
class MediaLibraryLogTest : public ::testing::Test {
protected:
    MediaLibraryLogTest() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        console = std::make_unique<ConsoleWriter>(fds[1], 1000);
        vela::installMediaLibraryLog(console.get());
        av_log_set_level(AV_LOG_ERROR);
    }
    ~MediaLibraryLogTest() override {
        vela::installMediaLibraryLog(nullptr);
        av_log_set_level(AV_LOG_INFO);
        console.reset();
        ::close(fds[0]);
        ::close(fds[1]);
    }

    std::vector<std::string> written() {
        EXPECT_TRUE(console->flush(Clock::now() + 5s));
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return vela::test::linesOf(text);
    }

    int fds[2] = {-1, -1};
    std::unique_ptr<ConsoleWriter> console;
};

// FFmpeg logs a line in pieces, from many threads at once: each thread's
// pieces make one line with one prefix, in FFmpeg's form and at its levels.
TEST_F(MediaLibraryLogTest, PiecesOfEachThreadMakeWholeLinesInFfmpegsForm) {
    Decoder decoders[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                av_log(&decoders[t], AV_LOG_ERROR, "thread %d line %d: ", t, i);
                av_log(&decoders[t], AV_LOG_WARNING, "warnings are above the level\n");
                av_log(&decoders[t], AV_LOG_ERROR, "second half\n");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    av_log(&decoders[0], AV_LOG_ERROR, "two\nlines with a bell\a\n");
    av_log(nullptr, AV_LOG_FATAL, "no context\n");

    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 403u);
    const std::regex line(R"(\[mp3float @ 0x[0-9a-f]+\] thread ([01]) line (\d+): second half)");
    int next[2] = {0, 0};
    for (std::size_t i = 0; i < 400; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
        const int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
    EXPECT_TRUE(std::regex_match(lines[400], std::regex(R"(\[mp3float @ 0x[0-9a-f]+\] two)"))) << lines[400];
    EXPECT_EQ(lines[401], "lines with a bell?");
    EXPECT_EQ(lines[402], "no context");
}

// A line longer than 2 KiB, in pieces as FFmpeg gives them (at most 1 KiB
// each): one line cut at 2 KiB, never a line without its prefix.
TEST_F(MediaLibraryLogTest, ALongLineIsCutAt2KiB) {
    Decoder decoder;
    const std::string piece(1000, 'x');
    for (int i = 0; i < 5; ++i) {
        av_log(&decoder, AV_LOG_ERROR, "%s", piece.c_str());
    }
    av_log(&decoder, AV_LOG_ERROR, "end of the long line\n");
    av_log(&decoder, AV_LOG_ERROR, "next\n");

    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 2048u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[mp3float @ 0x[0-9a-f]+\] x+)"))) << lines[0].substr(0, 40);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[mp3float @ 0x[0-9a-f]+\] next)"))) << lines[1];
}

// An error output that nobody reads: FFmpeg's callers go on, lines are lost.
TEST(MediaLibraryLogDeathTest, AFullStandardErrorHoldsNoCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(20); // a caller held in a write ends the child by SIGALRM
            int full[2];
            if (::pipe2(full, O_NONBLOCK) != 0) {
                ::_exit(3);
            }
            const std::string chunk(4096, '.');
            while (::write(full[1], chunk.data(), chunk.size()) > 0) {
            }
            ::fcntl(full[1], F_SETFL, 0);
            ::dup2(full[1], STDERR_FILENO);
            vela::initializeAudioLib();
            av_log_set_level(AV_LOG_ERROR);
            Decoder decoder;
            for (int i = 0; i < 2000; ++i) {
                av_log(&decoder, AV_LOG_ERROR, "invalid frame %d\n", i);
            }
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
