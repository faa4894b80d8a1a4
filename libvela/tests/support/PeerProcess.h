#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

/// An even port chosen at random below the kernel's ephemeral range, not
/// checked for use; the one after it is below the range too. No other test
/// process of the machine is given the pair in the next ten minutes.
std::uint16_t portBelowEphemeralRange();

/// A TCP port on 127.0.0.1 that was free a moment ago, from
/// portBelowEphemeralRange (a program outside the tests may still bind it:
/// PeerProcess::start retries for that).
std::uint16_t freePort();

/// Runs a program to its end without a shell; its output goes to `logPath`.
/// Returns the exit status (-1 when it did not exit normally).
int runProgram(const std::vector<std::string>& argv, const std::string& logPath);

/// The whole text of a file ("" when it cannot be read).
std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

/// Whether process `pid` exists and has not ended (a zombie has).
bool processRunning(int pid);

/// How a child process ended, as waitpid told it.
struct ExitStatus {
    /// False when the child was still running when the wait gave up.
    bool ended = false;
    /// The exit status when it exited, -1 otherwise.
    int exitCode = -1;
    /// The signal that ended it, 0 when it exited.
    int signal = 0;
    bool coreDumped = false;

    bool exitedWith(int code) const { return ended && signal == 0 && exitCode == code; }
    /// "exit 1", "signal 11 (core dumped)", "still running".
    std::string describe() const;
};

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

    /// Starts a program without a shell and without waiting for anything,
    /// its stdout and stderr going to files of their own (appended).
    static std::unique_ptr<PeerProcess> launch(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                               const std::string& stderrPath, const std::string& workDir = "");

    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::uint16_t port(std::size_t index = 0) const { return ports.at(index); }
    pid_t pid() const { return childPid; }
    /// Everything the program wrote (both files when they differ).
    std::string log() const;
    std::string standardOutput() const { return readTextFile(outPath); }
    std::string standardError() const { return readTextFile(errPath); }
    /// Sends `signal` to the child; nothing once it has been reaped.
    void sendSignal(int signal);
    /// Waits at most `timeout` for the child to end and reaps it; later
    /// calls return the same status at once.
    ExitStatus waitForExit(std::chrono::milliseconds timeout);
    /// Stops the peer now (idempotent).
    void stop();

private:
    PeerProcess(pid_t pid, std::vector<std::uint16_t> ports, std::string outPath, std::string errPath);
    /// Reaps the child when it has ended; true then.
    bool reap();

    pid_t childPid;
    std::vector<std::uint16_t> ports;
    std::string outPath;
    std::string errPath;
    ExitStatus status;
};

} // namespace vela::test
