#include "platform/LeftoverWatch.h"

#include "platform/DeviceLog.h"
#include "platform/FileDescriptor.h"

#include "Exception.h"

#include <Poco/Format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>
#include <sys/wait.h>

namespace {

// Pipes held at most: each stands for a daemon still running, and a script
// that starts one at every run must not take every descriptor.
constexpr std::size_t kMaxDrainedPipes = 64;
// How often children not waited for are looked at while any runs.
constexpr int kReapPeriodMs = 100;
// Reads of one pipe per wake, so that an endless writer starves no other.
constexpr int kReadsPerWake = 16;

class LeftoverWatch {
public:
    LeftoverWatch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw vela::InputOutputException(std::string("cannot make a pipe: ") + std::strerror(errno));
        }
        wakeRead.reset(ends[0]);
        wakeWrite.reset(ends[1]);
        thread = std::thread([this] { run(); });
    }
    ~LeftoverWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake();
        thread.join();
    }
    LeftoverWatch(const LeftoverWatch&) = delete;
    LeftoverWatch& operator=(const LeftoverWatch&) = delete;

    /// False when it holds as many pipes as it may.
    bool drain(int readEnd) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pipesHeld == kMaxDrainedPipes) {
                return false;
            }
            ++pipesHeld;
            newPipes.push_back(readEnd);
        }
        wake();
        return true;
    }

    void reap(pid_t pid) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            newChildren.push_back(pid);
        }
        wake();
    }

private:
    void wake() {
        const char byte = 0;
        // A full wake pipe has a wake pending already.
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite.get(), &byte, 1);
    }

    void run() {
        std::vector<int> pipes;
        std::vector<pid_t> children;
        std::vector<pollfd> watched;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) {
                    break;
                }
                pipes.insert(pipes.end(), newPipes.begin(), newPipes.end());
                newPipes.clear();
                children.insert(children.end(), newChildren.begin(), newChildren.end());
                newChildren.clear();
            }
            watched.assign(1, pollfd{wakeRead.get(), POLLIN, 0});
            for (const int fd : pipes) {
                watched.push_back(pollfd{fd, POLLIN, 0});
            }
            const int ready = ::poll(watched.data(), watched.size(), children.empty() ? -1 : kReapPeriodMs);
            if (ready > 0) {
                char buffer[4096];
                while (::read(wakeRead.get(), buffer, sizeof buffer) > 0) {
                }
                std::vector<int> open;
                for (std::size_t i = 1; i < watched.size(); ++i) {
                    if (watched[i].revents == 0 || readAvailable(watched[i].fd)) {
                        open.push_back(watched[i].fd);
                    }
                }
                closeEnded(pipes.size() - open.size());
                pipes.swap(open);
            }
            reapEnded(children);
        }
        for (const int fd : pipes) {
            ::close(fd);
        }
    }

    /// Reads and drops what `fd` holds; false once every writer has closed
    /// it, and it is closed.
    static bool readAvailable(int fd) {
        char buffer[4096];
        for (int i = 0; i < kReadsPerWake; ++i) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return true;
            }
            ::close(fd);
            return false;
        }
        return true;
    }

    void closeEnded(std::size_t count) {
        if (count > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            pipesHeld -= count;
        }
    }

    static void reapEnded(std::vector<pid_t>& children) {
        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            const pid_t result = ::waitpid(*it, &status, WNOHANG);
            it = result == 0 || (result < 0 && errno == EINTR) ? it + 1 : children.erase(it);
        }
    }

    std::mutex mutex;
    std::vector<int> newPipes;      // Protected by mutex
    std::vector<pid_t> newChildren; // Protected by mutex
    std::size_t pipesHeld = 0;      // Protected by mutex
    bool stopping = false;          // Protected by mutex
    FileDescriptor wakeRead;
    FileDescriptor wakeWrite;
    std::thread thread;
};

LeftoverWatch& watch() {
    static LeftoverWatch instance;
    return instance;
}

} // namespace

void drainLeftOutput(int readEnd) {
    if (!watch().drain(readEnd)) {
        ::close(readEnd);
        DEVICE_LOG_WARNING(
            Poco::format("%z pipes of helpers' daemons are drained already: one more is closed", kMaxDrainedPipes));
    }
}

void reapWhenEnded(pid_t pid) {
    watch().reap(pid);
}
