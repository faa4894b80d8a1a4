#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

/// A TCP port on 127.0.0.1 that was free a moment ago (another process may
/// take it before we do: PeerProcess::start retries for that).
std::uint16_t freePort();

/// Runs a program to its end without a shell; its output goes to `logPath`.
/// Returns the exit status (-1 when it did not exit normally).
int runProgram(const std::vector<std::string>& argv, const std::string& logPath);

/// The whole text of a file ("" when it cannot be read).
std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

/// A server process for one test. Started without a shell, it dies with the
/// thread that started it (PR_SET_PDEATHSIG), and is stopped by its pid when
/// the object goes: SIGTERM, then SIGKILL after 5 s.
class PeerProcess {
public:
    /// Builds the argv (and writes any config file) for the given ports.
    using ArgvMaker = std::function<std::vector<std::string>(const std::vector<std::uint16_t>& ports)>;

    /// Picks `portCount` free ports, starts the program and waits (at most
    /// 10 s) until the program itself listens on every port; starts over with
    /// new ports when it dies early (a port taken meanwhile). The program's
    /// stdout and stderr go to `logPath`. Throws std::runtime_error, with the
    /// log, when the peer does not come up.
    static std::unique_ptr<PeerProcess> start(const std::string& logPath, std::size_t portCount,
                                              const ArgvMaker& makeArgv, const std::string& workDir = "");

    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::uint16_t port(std::size_t index = 0) const { return ports.at(index); }
    pid_t pid() const { return childPid; }
    std::string log() const { return readTextFile(logPath); }
    /// Stops the peer now (idempotent).
    void stop();

private:
    PeerProcess(pid_t pid, std::vector<std::uint16_t> ports, std::string logPath);

    pid_t childPid;
    std::vector<std::uint16_t> ports;
    std::string logPath;
};

} // namespace vela::test
