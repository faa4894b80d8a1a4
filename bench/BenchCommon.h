#pragma once

// Timing helpers the benchmarks share: a child process timed by wait4, our own
// work timed by getrusage, and the RESULT line format.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct Timing {
    double wallSeconds = 1e300;
    double cpuSeconds = 1e300;
};

inline double seconds(const timeval& tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

inline double cpuOf(const rusage& usage) {
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv without a shell; returns the child's wall and CPU time.
inline Timing runChild(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + argv[0] + " " + argv.back());
    }
    return {now() - start, cpuOf(usage)};
}

// Times `work` in this process: wall clock and getrusage CPU.
template <typename Work> Timing timeOurs(Work&& work) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double start = now();
    work();
    const double wall = now() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    return {wall, cpuOf(after) - cpuOf(before)};
}

inline void keepBest(Timing& best, const Timing& run) {
    best.wallSeconds = std::min(best.wallSeconds, run.wallSeconds);
    best.cpuSeconds = std::min(best.cpuSeconds, run.cpuSeconds);
}

inline void result(const std::string& name, double ours, double ref, int decimals = 3) {
    std::printf("RESULT %s ours=%.*f ref=%.*f ratio=%.4f\n", name.c_str(), decimals, ours, decimals, ref,
                ref > 0 ? ours / ref : 0.0);
}

} // namespace bench
