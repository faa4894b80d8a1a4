#include "platform/HelperOutput.h"

#include "platform/ChildProcess.h"
#include "platform/DeviceLog.h"
#include "platform/LeftoverWatch.h"

#include "Exception.h"
#include "QuotedText.h"

#include <Poco/Format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/mman.h>

namespace {

// Bounds on one round of reading, so that a child writing without end
// holds neither the wait nor its end.
constexpr int kReadsPerWake = 16;
constexpr int kReadsAtEnd = 64;
// A line's head kept to quote, the byte past the quote's head included;
// the rest of it is counted only.
constexpr std::size_t kLineKeepBytes = vela::kQuoteHeadBytes + 1;

[[noreturn]] void throwCannotMake(const char* what) {
    throw vela::InputOutputException(std::string("cannot make ") + what + ": " + std::strerror(errno));
}

} // namespace

HelperOutput::HelperOutput(const std::string& program, Kind kind) : program(program), kind(kind) {
    if (kind == Kind::FILE) {
        const int fd = ::memfd_create("helper-output", MFD_CLOEXEC);
        if (fd < 0) {
            throwCannotMake("an output file");
        }
        readEnd.reset(fd);
        return;
    }
    // Ends that the children started meanwhile do not inherit.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwCannotMake("a pipe");
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
}

void HelperOutput::addTo(posix_spawn_file_actions_t& actions) const {
    const int fd = kind == Kind::FILE ? readEnd.get() : writeEnd.get();
    ::posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
}

void HelperOutput::started() {
    writeEnd.close();
}

void HelperOutput::readFor(std::chrono::milliseconds wait) {
    if (readEnd.get() < 0) {
        std::this_thread::sleep_for(wait); // Every writer has gone.
        return;
    }
    if (kind == Kind::FILE) {
        // A file is always readable: what is there is read, then the wait passes.
        if (!readAvailable(kReadsPerWake)) {
            std::this_thread::sleep_for(wait);
        }
        return;
    }
    pollfd readable{readEnd.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) > 0) {
        readAvailable(kReadsPerWake);
    }
}

void HelperOutput::finish() {
    if (finished) {
        return;
    }
    finished = true;
    if (readEnd.get() >= 0) {
        readAvailable(kReadsAtEnd);
    }
    if (kind == Kind::PIPE && readEnd.get() >= 0) {
        drainLeftOutput(readEnd.release());
    }
    readEnd.close();
    if (!line.empty() || lineBytes > 0) {
        endLine();
    }
    if (unloggedBytes > 0) {
        DEVICE_LOG_WARNING(Poco::format("helper '%s': %z more bytes of output not logged", program, unloggedBytes));
    }
}

// Whether anything was read.
bool HelperOutput::readAvailable(int maxReads) {
    char buffer[4096];
    bool got = false;
    for (int i = 0; i < maxReads; ++i) {
        const ssize_t n = kind == Kind::FILE
                              ? ::pread(readEnd.get(), buffer, sizeof buffer, static_cast<off_t>(readBytes))
                              : ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0 && kind == Kind::PIPE) {
                readEnd.close(); // Every writer has gone.
            }
            break;
        }
        got = true;
        readBytes += static_cast<std::size_t>(n);
        take(buffer, static_cast<std::size_t>(n));
    }
    if (got && kind == Kind::FILE) {
        // What was read costs no memory while the child runs on.
        ::fallocate(readEnd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(readBytes));
    }
    return got;
}

void HelperOutput::take(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n') {
            endLine();
            continue;
        }
        ++lineBytes;
        if (line.size() < kLineKeepBytes) {
            line.push_back(bytes[i]);
        }
    }
}

void HelperOutput::endLine() {
    const std::size_t bytes = lineBytes;
    std::string text;
    text.swap(line);
    lineBytes = 0;
    if (loggedBytes >= kLoggedHelperBytes) {
        unloggedBytes += bytes + 1;
        return;
    }
    loggedBytes += bytes + 1;
    // Masked before it is cut, however little of the line was kept.
    logDevice(Poco::Message::PRIO_INFORMATION, "helper '" + program + "' wrote '" + vela::quotedText(text, bytes) + "'",
              __FILE__, __LINE__);
}
