/*
 * Carries out file writes, program starts and clock changes for the device code. With an empty
 * root folder these act on the system itself; with a root, paths and programs are looked up
 * beneath it, the clock is left alone and the actions are noted in a call log there. Each way of
 * starting a program passes through prepareStart first, which picks the file to start and writes
 * the log line.
 */
#include "platform/Platform.h"

#include "platform/ChildProcess.h"
#include "platform/DeviceLog.h"

#include "Tavo9.h"

#include <Poco/Format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

const char* const CALL_LOG = "/platform-calls.log";
const char* const PROGRAM_FOLDERS[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// A sysfs file takes a value in one write: a short write is a refused value.
// False with errno set when the file refuses.
bool writeAtOnce(int fd, const std::string& text) {
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // A short write sets no errno, so EIO stands in: for "255", a result of 1 is a failure.
    if (n >= 0 && static_cast<std::size_t>(n) != text.size()) {
        errno = EIO;
        return false;
    }
    return n >= 0;
}

} // namespace

Platform Platform::fromEnvironment() {
    const char* root = std::getenv("SONARC_ROOT");
    // The library gets "/" when no root is set, but our own root stays empty, so that path()
    // returns device paths unchanged.
    vela::Tavo9::setDeviceRoot(root && *root ? root : "/");
    return Platform(root ? root : "");
}

Platform::Platform(std::string rootFolder) : root(std::move(rootFolder)) {}

std::string Platform::path(const std::string& devicePath) const {
    // Plain joining, so devicePath must begin with a slash: "/tmp/r" and "/etc/config" give
    // "/tmp/r/etc/config".
    return root + devicePath;
}

void Platform::writeTextFile(const std::string& devicePath, const std::string& text) const {
    const std::string file = path(devicePath);
    // Without O_CREAT a missing file is not made, and failure to open it is passed over silently.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // sysfs reports a refused value on write or on close.
    bool written = writeAtOnce(fd, text);
    int error = errno;
    // A close error counts only after a good write; otherwise the first error is the one reported.
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        DEVICE_LOG_ERROR(
            Poco::format("exception writing '%s' into '%s': msg='%s'", text, file, std::string(std::strerror(error))));
        return;
    }
    record("write " + devicePath + " " + text);
}

int Platform::runToCompletion(const std::string& program, const std::vector<std::string>& args) const {
    return runChild(prepareStart(program, args), args);
}

int Platform::run(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout) const {
    return runChild(prepareStart(program, args), args, timeout);
}

void Platform::endHungHelpers() noexcept {
    ::endHungHelpers();
}

int Platform::run(const std::string& program, const std::vector<std::string>& args, std::string& output,
                  std::size_t maxOutput, std::chrono::milliseconds timeout) const {
    return runChild(prepareStart(program, args), args, output, maxOutput, timeout);
}

void Platform::launch(const std::string& program, const std::vector<std::string>& args) const {
    launchChild(prepareStart(program, args), args);
}

std::string Platform::prepareStart(const std::string& program, const std::vector<std::string>& args) const {
    if (!hasRoot()) {
        return program;
    }
    std::string line = "exec " + program;
    for (const auto& arg : args) {
        line += " " + arg;
    }
    // Recorded before the lookup, so that a program missing from the root still shows in the log.
    record(line);
    if (program.find('/') != std::string::npos) {
        return path(program);
    }
    // Never the host's PATH: a program the root lacks fails as on the device.
    for (const char* folder : PROGRAM_FOLDERS) {
        const std::string candidate = path(folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Must not return, as there is no path left to give back.
    throwCannotStart(program, ENOENT);
}

int Platform::setClock(std::uint64_t seconds) const {
    // With a root folder the host's clock stays untouched and the call reports success.
    if (hasRoot()) {
        record("clock " + std::to_string(seconds));
        return 0;
    }
    // time_t is 32 bits on the board: refuse what it cannot hold.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
        return EOVERFLOW;
    }
    timespec time{};
    time.tv_sec = static_cast<time_t>(seconds);
    return ::clock_settime(CLOCK_REALTIME, &time) == 0 ? 0 : errno;
}

void Platform::record(const std::string& line) const {
    if (!hasRoot()) {
        return;
    }
    const int fd = ::open(path(CALL_LOG).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Failures to log are ignored, so that they cannot fail the recorded action.
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    // One write per line: O_APPEND keeps lines of concurrent callers whole.
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}
