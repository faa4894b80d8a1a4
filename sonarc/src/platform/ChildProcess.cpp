#include "platform/ChildProcess.h"

#include "Exception.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    void reset(int newFd) {
        close();
        fd = newFd;
    }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd;
};

// The spawn attributes and file actions, freed together.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
        // The child starts with no blocked signals and SIGPIPE at its default,
        // whatever the calling thread blocks or the process ignores.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

pid_t spawn(const std::string& executable, const std::vector<std::string>& args, SpawnSetup& setup) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool searchPath = executable.find('/') == std::string::npos;
    const int error =
        searchPath ? ::posix_spawnp(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                   : ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) {
        throwCannotStart(executable, error);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw vela::InputOutputException(std::string("cannot wait for a child: ") + std::strerror(errno));
        }
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Reads the pipe until the child closes it; false when it wrote more than `maxOutput`.
bool collect(int fd, std::string& output, std::size_t maxOutput) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (output.size() + static_cast<std::size_t>(n) > maxOutput) {
            return false;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Children started without waiting; each launch reaps those that ended, so
// their number stays bounded by those still running.
std::mutex launchedMutex;
std::vector<pid_t> launched; // Protected by launchedMutex

void reapEndedLaunches() {
    std::lock_guard<std::mutex> lock(launchedMutex);
    for (auto it = launched.begin(); it != launched.end();) {
        int status = 0;
        const pid_t result = ::waitpid(*it, &status, WNOHANG);
        it = result == 0 ? it + 1 : launched.erase(it);
    }
}

} // namespace

void launchChild(const std::string& executable, const std::vector<std::string>& args) {
    reapEndedLaunches();
    SpawnSetup setup;
    const pid_t pid = spawn(executable, args, setup);
    std::lock_guard<std::mutex> lock(launchedMutex);
    launched.push_back(pid);
}

void throwCannotStart(const std::string& program, int error) {
    throw vela::InputOutputException("cannot start '" + program + "': " + std::strerror(error));
}

int runChild(const std::string& executable, const std::vector<std::string>& args) {
    SpawnSetup setup;
    return waitFor(spawn(executable, args, setup));
}

int runChild(const std::string& executable, const std::vector<std::string>& args, std::string& output,
             std::size_t maxOutput) {
    int ends[2];
    // Close-on-exec, so that no other child started meanwhile keeps the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw vela::InputOutputException(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
    const pid_t pid = spawn(executable, args, setup);
    writeEnd.close();

    output.clear();
    const bool complete = collect(readEnd.get(), output, maxOutput);
    // A child still writing gets SIGPIPE and ends, so the wait below returns.
    readEnd.close();
    const int status = waitFor(pid);
    if (!complete) {
        output.clear();
        throw vela::InputOutputException("output too large");
    }
    return status;
}
