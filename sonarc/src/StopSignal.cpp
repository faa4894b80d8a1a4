#include "StopSignal.h"

#include "Exception.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

std::atomic<bool> stopFlag{false};
// [0] is polled by the main loop, [1] written by the handler; both non-blocking.
int wakeFds[2] = {-1, -1};

[[noreturn]] void fail(const std::string& what) {
    throw vela::InputOutputException(what + ": " + std::strerror(errno));
}

} // namespace

void onStopSignal(int signal) {
    const int savedErrno = errno;
    stopFlag.store(true);
    const char byte = 1;
    // A full pipe already holds a wake-up: losing this byte loses nothing.
    [[maybe_unused]] ssize_t written = ::write(wakeFds[1], &byte, 1);
    // "CAUGHT SIGNAL <n>\n" assembled by hand: no formatting call is safe here.
    char line[32] = "CAUGHT SIGNAL ";
    std::size_t length = std::strlen(line);
    char digits[12];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(signal);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    while (count > 0) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    // An output that nobody reads must not hold the thread the signal landed
    // on: the line is written only when there is room for it.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
        written = ::write(STDOUT_FILENO, line, length);
    }
    errno = savedErrno;
}

void installStopSignalHandlers() {
    if (wakeFds[0] < 0 && ::pipe2(wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        fail("cannot create the stop pipe");
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : {SIGTERM, SIGINT}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            fail("cannot install the handler of signal " + std::to_string(signal));
        }
    }
}

bool stopRequested() {
    return stopFlag.load();
}

int stopSignalFd() {
    return wakeFds[0];
}

void waitForStop(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (stopRequested() || left.count() <= 0) {
        return;
    }
    pollfd wake{wakeFds[0], POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(left.count()));
}
