// ctest-batch
#include "SoundLibraryLog.h"

#include "ConsoleWriter.h"

// libasound declares snd_lib_error_set_local outside its extern "C".
extern "C" {
#include <alsa/asoundlib.h>
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <string>

namespace {

using namespace std::chrono_literals;
using vela::ConsoleWriter;

/// All a pipe holds now.
std::string drain(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

/// libasound's messages into a pipe through the handler for one test; its default after.
class SoundLibraryLogTest : public ::testing::Test {
protected:
    SoundLibraryLogTest() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        console = std::make_unique<ConsoleWriter>(fds[1], 1000);
        vela::installSoundLibraryLog(console.get());
    }
    ~SoundLibraryLogTest() override {
        vela::installSoundLibraryLog(nullptr);
        console.reset();
        ::close(fds[0]);
        ::close(fds[1]);
    }

    std::string written() {
        EXPECT_TRUE(console->flush(std::chrono::steady_clock::now() + 5s));
        return drain(fds[0]);
    }

    int fds[2] = {-1, -1};
    std::unique_ptr<ConsoleWriter> console;
};

/// What reaches standard error while `action` runs.
template <typename Action> std::string standardErrorDuring(Action action) {
    int capture[2] = {-1, -1};
    EXPECT_EQ(::pipe2(capture, O_CLOEXEC), 0);
    const int savedError = ::dup(STDERR_FILENO);
    ::dup2(capture[1], STDERR_FILENO);
    action();
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    ::close(capture[1]);
    const std::string text = drain(capture[0]);
    ::close(capture[0]);
    return text;
}

void openUnknownPcm() {
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "no_such_device_here", SND_PCM_STREAM_PLAYBACK, 0), 0);
}

// A real failure of libasound reaches the writer in the very text its own
// default prints, and nothing of it goes to standard error.
TEST_F(SoundLibraryLogTest, AFailedOpenReadsAsLibasoundPrintsIt) {
    vela::installSoundLibraryLog(nullptr);
    const std::string byDefault = standardErrorDuring(openUnknownPcm);
    ASSERT_EQ(byDefault.rfind("ALSA lib ", 0), 0u) << byDefault;
    vela::installSoundLibraryLog(console.get());
    EXPECT_EQ(standardErrorDuring(openUnknownPcm), "");
    EXPECT_EQ(written(), byDefault);
}

// The line's parts, libasound's error text after a colon, and a message
// longer than the bound cut there.
TEST_F(SoundLibraryLogTest, FormatsEachMessageAsOneLine) {
    snd_lib_error("pcm.c", 2666, "snd_pcm_open_noupdate", 0, "Unknown PCM %s", "x");
    snd_lib_error("pcm_hw.c", 1829, "_snd_pcm_hw_open", -EBUSY, "%s occurred", "underrun");
    snd_lib_error("conf.c", 7, "f", ENOENT, "no %d", 7);
    snd_lib_error("long.c", 1, "g", 0, "%s", std::string(3000, 'x').c_str());
    const std::string prefix = "ALSA lib long.c:1:(g) ";
    EXPECT_EQ(written(), "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM x\n"
                         "ALSA lib pcm_hw.c:1829:(_snd_pcm_hw_open) underrun occurred: Device or resource busy\n"
                         "ALSA lib conf.c:7:(f) no 7: No such file or directory\n" +
                             prefix + std::string(2047 - prefix.size(), 'x') + "\n");
}

std::string localText;
void keepLocally(const char* file, int line, const char* function, int, const char* format, va_list arguments) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    localText = std::string(file) + ":" + std::to_string(line) + ":" + function + " " + text;
}

// A thread that set a handler of its own for a while keeps its messages,
// as under libasound's default; afterwards they reach the writer again.
TEST_F(SoundLibraryLogTest, AThreadsLocalHandlerTakesItsMessages) {
    const snd_local_error_handler_t before = snd_lib_error_set_local(keepLocally);
    snd_lib_error("a.c", 3, "h", 0, "quiet %d", 1);
    snd_lib_error_set_local(before);
    snd_lib_error("a.c", 4, "h", 0, "loud %d", 2);
    EXPECT_EQ(localText, "a.c:3:h quiet 1");
    EXPECT_EQ(written(), "ALSA lib a.c:4:(h) loud 2\n");
}

} // namespace
