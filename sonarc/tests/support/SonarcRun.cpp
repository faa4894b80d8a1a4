/*
 * Starts the sonarc binary through env and watches it from outside: by polling its log file,
 * waiting for its exit and reading its signal masks from /proc. The device root is held by
 * reference and must outlive the run. describe() includes stacks only after a waitForExit() has
 * timed out.
 */
#include "SonarcRun.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "SonarcPaths.h"

#include <fstream>
#include <sstream>

namespace sonarc::test {

SonarcRun::SonarcRun(const DeviceRoot& root, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment)
    : root(root) {
    // env takes NAME=VALUE words up to the first other word, which is the program, so the
    // assignments must precede binary(). It then replaces itself with that program, so the child's
    // pid is sonarc's own and signals reach it directly.
    std::vector<std::string> argv{"/usr/bin/env", root.rootVariable()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    child = vela::test::PeerProcess::launch(argv, root.file("/sonarc.out"), root.file("/sonarc.err"));
}

std::unique_ptr<SonarcRun> SonarcRun::withFixture(const DeviceRoot& root, const std::string& machine,
                                                  const std::vector<std::string>& environment) {
    return std::make_unique<SonarcRun>(
        root, std::vector<std::string>{"--machine=" + machine, "-c" + root.propertiesFile()}, environment);
}

std::string SonarcRun::log() const {
    return root.readFile("/var/log//sonarc.log");
}

bool SonarcRun::waitForLog(const std::string& fragment, std::chrono::milliseconds timeout) const {
    return vela::test::eventually([&] { return log().find(fragment) != std::string::npos; }, timeout);
}

std::optional<std::chrono::steady_clock::time_point>
SonarcRun::waitForFirstLine(std::chrono::milliseconds timeout) const {
    // A newline in the log proves one complete line. The time returned is when the poll noticed
    // it, slightly after it was written.
    if (!waitForLog("\n", timeout)) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now();
}

vela::test::ExitStatus SonarcRun::waitForExit(std::chrono::milliseconds timeout) {
    const vela::test::ExitStatus status = child->waitForExit(timeout);
    // The stacks can only be taken while the process lives, so this wait must come before any
    // kill. Later timeouts keep the first stacks taken.
    if (!status.ended && stacks.empty()) {
        stacks = vela::test::runCommand("bash " + sourceDir() + "/../scripts/hang-stacks.sh " +
                                        std::to_string(child->pid()) + " 20 2>&1");
    }
    return status;
}

std::string SonarcRun::describe() const {
    return "--- stdout:\n" + standardOutput() + "--- stderr:\n" + standardError() + "--- log:\n" + log() +
           (stacks.empty() ? "" : "--- stacks:\n" + stacks);
}

SignalMasks signalMasks(pid_t pid) {
    // If the process is gone the file does not open and both masks stay 0, which reads as no
    // signal blocked or caught.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    SignalMasks masks;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // Skips the 7 characters of the label; stoull passes over the tab and reads
            // hexadecimal. A mask of 4000 has bit 14 set, which is signal 15, SIGTERM.
            masks.blocked = std::stoull(line.substr(7), nullptr, 16);
        } else if (line.rfind("SigCgt:", 0) == 0) {
            masks.caught = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return masks;
}

bool catchesSignal(pid_t pid, int signal) {
    const SignalMasks masks = signalMasks(pid);
    return masks.has(masks.caught, signal);
}

} // namespace sonarc::test
