#pragma once

#include "Sanitizers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <string>

namespace vela::test {

/// The process's peak resident size so far, in KiB.
inline long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// The process's resident size now, in KiB (0 when it cannot be read).
inline long currentResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long sizePages = 0;
    long residentPages = 0;
    if (!(statm >> sizePages >> residentPages)) {
        return 0;
    }
    return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

/// The resident high-water mark (VmHWM) in KiB, which writing "5" to
/// /proc/self/clear_refs resets; -1 when it cannot be read.
inline long residentHighWaterKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

/// The process's live threads (entries of /proc/self/task).
inline int threadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

/// Sanitizers add shadow memory and quarantine to every allocation: memory
/// bounds only hold in plain builds.
constexpr bool kResidentBoundsHold = !kSanitized;

} // namespace vela::test
