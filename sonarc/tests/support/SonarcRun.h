#pragma once

#include "DeviceRoot.h"
#include "PeerProcess.h"
#include "Sanitizers.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonarc::test {

using vela::test::kSanitizerSlowdown;

/// The sonarc program started for one test on a device root: through
/// /usr/bin/env with SONARC_ROOT (and SONARC_NET_IF, "lo" by default), its
/// standard output and error in files of the root ("sonarc.out",
/// "sonarc.err"). The rest of the environment is this process's, so an
/// AlsaTestRig made before reaches it. Stopped by its pid when destroyed.
class SonarcRun {
public:
    SonarcRun(const DeviceRoot& root, const std::vector<std::string>& args,
              const std::vector<std::string>& environment = {"SONARC_NET_IF=lo"});

    /// The usual start: --machine=<machine> -c<the root's properties file>.
    static std::unique_ptr<SonarcRun> withFixture(const DeviceRoot& root, const std::string& machine = "kx2",
                                                  const std::vector<std::string>& environment = {"SONARC_NET_IF=lo"});

    vela::test::PeerProcess& process() { return *child; }
    std::string standardOutput() const { return child->standardOutput(); }
    std::string standardError() const { return child->standardError(); }
    /// The log file, <R>/var/log//sonarc.log.
    std::string log() const;
    /// Waits at most `timeout` until the log holds `fragment`.
    bool waitForLog(const std::string& fragment, std::chrono::milliseconds timeout) const;
    /// Waits at most `timeout` for the log's first line and returns when it
    /// was seen (nothing when it was not). The program's own intervals are
    /// judged from there: a loaded machine can take seconds to launch it.
    std::optional<std::chrono::steady_clock::time_point> waitForFirstLine(std::chrono::milliseconds timeout) const;
    /// The exit, within `timeout`. A run still going then has every thread's
    /// stack taken, for describe(): a stop that hangs is read from them.
    vela::test::ExitStatus waitForExit(std::chrono::milliseconds timeout);
    /// Everything the run wrote, and the stacks of a run that did not end, for failure messages.
    std::string describe() const;

private:
    const DeviceRoot& root;
    std::unique_ptr<vela::test::PeerProcess> child;
    std::string stacks;
};

/// True when `pid` has a handler for `signal` (its SigCgt mask in /proc).
bool catchesSignal(pid_t pid, int signal);
/// The signals the main thread of `pid` blocks (SigBlk) and those it has a
/// handler for (SigCgt), read at one time; bit n-1 stands for signal n.
struct SignalMasks {
    unsigned long long blocked = 0;
    unsigned long long caught = 0;
    bool has(unsigned long long mask, int signal) const { return (mask >> (signal - 1)) & 1ULL; }
};
SignalMasks signalMasks(pid_t pid);

} // namespace sonarc::test
