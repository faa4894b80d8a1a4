#pragma once

#include "PeerProcess.h"
#include "TestDirectory.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

/// vela-streamer started for one test, its standard output and error in
/// files of `dir` ("<name>.out", "<name>.err"). The environment is this
/// process's, so an AlsaTestRig made before reaches it. Killed by its pid
/// when destroyed.
class StreamerRun {
public:
    StreamerRun(const TestDirectory& dir, const std::vector<std::string>& args, const std::string& name = "streamer");

    PeerProcess& process() { return *child; }
    std::string standardOutput() const { return child->standardOutput(); }
    std::string standardError() const { return child->standardError(); }
    ExitStatus waitForExit(std::chrono::milliseconds timeout) { return child->waitForExit(timeout); }
    /// Lines of standard output that begin with `prefix`.
    int countOutputLines(const std::string& prefix) const;
    /// Waits at most `timeout` until `count` lines of standard output begin with `prefix`.
    bool waitForOutputLines(const std::string& prefix, int count, std::chrono::milliseconds timeout) const;
    /// Both streams, for failure messages.
    std::string describe() const;

private:
    std::unique_ptr<PeerProcess> child;
};

/// CPU seconds (user and system) the process has used so far, from /proc.
double cpuSeconds(pid_t pid);

} // namespace vela::test
