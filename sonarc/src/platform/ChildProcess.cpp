#include "platform/ChildProcess.h"

#include "platform/FileDescriptor.h"
#include "platform/HelperCut.h"
#include "platform/HelperOutput.h"
#include "platform/LeftoverWatch.h"

#include "Exception.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
        // Nothing a child writes may reach (and so block on) our own outputs.
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    /// The child leads a process group of its own, so that it can be killed
    /// together with what it starts.
    void ownProcessGroup() {
        short flags = 0;
        ::posix_spawnattr_getflags(&attributes, &flags);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    }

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

// Makes a pipe whose ends the children started meanwhile do not inherit.
void makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw vela::InputOutputException(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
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

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class Collected { COMPLETE, TOO_LARGE, TIMED_OUT };

// Reads the pipe until the child closes it, it wrote more than `maxOutput`, or
// the deadline passed.
Collected collect(int fd, std::string& output, std::size_t maxOutput, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
        if (ready == 0) {
            return Collected::TIMED_OUT;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Collected::COMPLETE;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return Collected::COMPLETE;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Collected::COMPLETE;
        }
        if (output.size() + static_cast<std::size_t>(n) > maxOutput) {
            return Collected::TOO_LARGE;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether the child ended before the deadline (a helper's: or its thread's
// helper cut, read at every step), its `output` (if any) read meanwhile; it
// is left unreaped, so that its process group stays its own until the caller
// has let it go.
bool endsBy(pid_t pid, Clock::time_point ownDeadline, HelperOutput* output, bool helper) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    for (;;) {
        const Clock::time_point deadline = helper ? std::min(ownDeadline, HelperCut::current()) : ownDeadline;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) {
                return true;
            }
        } else if (errno != EINTR) {
            throw vela::InputOutputException(std::string("cannot wait for a child: ") + std::strerror(errno));
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto wait =
            std::min<std::chrono::milliseconds>(kStep, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (output != nullptr) {
            output->readFor(wait);
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
}

// The process groups of the helpers being waited for, so that a stop that
// cannot wait for them may end them. Fixed slots without a lock: any thread
// reads them, whatever the others hold. A group leaves its slot before its
// leader is reaped, while its number still cannot name another group.
constexpr std::size_t kHelperSlots = 16;
std::array<std::atomic<pid_t>, kHelperSlots> helperGroups{};

// Lists a helper's process group for its life; one that finds no free slot
// goes unlisted and is only bounded by its time-out.
class ListedGroup {
public:
    explicit ListedGroup(pid_t group) {
        for (auto& candidate : helperGroups) {
            pid_t empty = 0;
            if (candidate.compare_exchange_strong(empty, group)) {
                slot = &candidate;
                return;
            }
        }
    }
    ~ListedGroup() { release(); }
    ListedGroup(const ListedGroup&) = delete;
    ListedGroup& operator=(const ListedGroup&) = delete;

    void release() {
        if (slot != nullptr) {
            slot->store(0);
            slot = nullptr;
        }
    }

private:
    std::atomic<pid_t>* slot = nullptr;
};

// Ends a helper still running at its deadline with what it started, then
// reaps it; its status when it ended in time.
std::optional<int> finishHelper(pid_t pid, ListedGroup& listed, bool endedInTime) {
    if (!endedInTime) {
        ::kill(-pid, SIGKILL);
    }
    listed.release();
    const int status = waitFor(pid);
    return endedInTime ? std::optional<int>(status) : std::nullopt;
}

} // namespace

void launchChild(const std::string& executable, const std::vector<std::string>& args) {
    SpawnSetup setup;
    reapWhenEnded(spawn(executable, args, setup));
}

void throwCannotStart(const std::string& program, int error) {
    throw vela::InputOutputException("cannot start '" + program + "': " + std::strerror(error));
}

int runChild(const std::string& executable, const std::vector<std::string>& args) {
    HelperOutput output(executable, HelperOutput::Kind::FILE);
    SpawnSetup setup;
    output.addTo(setup.actions);
    const pid_t pid = spawn(executable, args, setup);
    output.started();
    static_cast<void>(endsBy(pid, Clock::time_point::max(), &output, false));
    output.finish();
    return waitFor(pid);
}

int runChild(const std::string& executable, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    HelperOutput output(executable, HelperOutput::Kind::PIPE);
    SpawnSetup setup;
    setup.ownProcessGroup();
    output.addTo(setup.actions);
    const pid_t pid = spawn(executable, args, setup);
    output.started();
    ListedGroup listed(pid);
    const bool endedInTime = endsBy(pid, deadline, &output, true);
    const std::optional<int> status = finishHelper(pid, listed, endedInTime);
    output.finish();
    if (!status) {
        throw HelperTimeoutException();
    }
    return *status;
}

void endHungHelpers() noexcept {
    for (const auto& slot : helperGroups) {
        const pid_t group = slot.load();
        if (group > 0) {
            ::kill(-group, SIGKILL);
        }
    }
}

int runChild(const std::string& executable, const std::vector<std::string>& args, std::string& output,
             std::size_t maxOutput, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    makePipe(readEnd, writeEnd);
    SpawnSetup setup;
    setup.ownProcessGroup();
    ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
    const pid_t pid = spawn(executable, args, setup);
    ListedGroup listed(pid);
    writeEnd.close();

    output.clear();
    const Collected collected = collect(readEnd.get(), output, maxOutput, deadline);
    // A child still writing gets SIGPIPE and ends, so the wait below returns.
    readEnd.close();
    const std::optional<int> status =
        finishHelper(pid, listed, collected != Collected::TIMED_OUT && endsBy(pid, deadline, nullptr, true));
    if (collected == Collected::TOO_LARGE) {
        output.clear();
        throw vela::InputOutputException("output too large");
    }
    if (!status) {
        output.clear();
        throw HelperTimeoutException();
    }
    return *status;
}
