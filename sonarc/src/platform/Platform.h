#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The board's side effects as the device makes them: sysfs writes, child
/// processes and the clock, all named by their device paths.
///
/// With a root folder <R> (SONARC_ROOT) the board is a folder tree: every device
/// path is taken under <R>, bare program names are looked up only in <R>/usr/sbin,
/// <R>/usr/bin, <R>/sbin and <R>/bin, the clock is never set, and each effect is
/// appended as one line to <R>/platform-calls.log: "write <device path> <text>"
/// after a write succeeded, "exec <program> <args...>" before a child starts,
/// "clock <seconds>" in place of setting the clock.
class Platform {
public:
    /// The root folder from SONARC_ROOT; unset or empty means the real board.
    static Platform fromEnvironment();
    /// `rootFolder` "" is the real board.
    explicit Platform(std::string rootFolder);

    bool hasRoot() const noexcept { return !root.empty(); }
    /// The root folder followed by `devicePath`.
    std::string path(const std::string& devicePath) const;

    /// Writes `text` into the existing file, neither creating nor truncating it.
    /// A file that cannot be opened is left alone silently; a failed write is
    /// logged as an error.
    void writeTextFile(const std::string& devicePath, const std::string& text) const;

    /// Runs a program (a device path, or a bare name) with `args`, no shell, and
    /// waits for it however long it takes, its standard output and error
    /// written into the log meanwhile (see ChildProcess.h) through a file that
    /// takes its writes even once we have ended. Returns its exit status (128 +
    /// signal when killed). Throws vela::InputOutputException when it cannot
    /// be started. Only for what must never be cut (the update client's
    /// install): endHungHelpers() leaves it alone.
    int runToCompletion(const std::string& program, const std::vector<std::string>& args) const;
    /// The same for a helper, waited for at most `timeout`: one still running
    /// then is killed with its process group (what it started included) and
    /// HelperTimeoutException is thrown.
    int run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout) const;
    /// The same, collecting at most `maxOutput` bytes of its standard output;
    /// more throws vela::InputOutputException "output too large"; its standard
    /// error goes to /dev/null. A program still running `timeout` after its
    /// start is killed, with what it started, and HelperTimeoutException is
    /// thrown.
    int run(const std::string& program, const std::vector<std::string>& args, std::string& output,
            std::size_t maxOutput, std::chrono::milliseconds timeout) const;

    /// Kills, each with its process group, the helpers that a run() with a
    /// time-out waits for at this moment, for a stop that cannot wait for
    /// them. Takes no lock: callable from any thread, whatever the others hold.
    static void endHungHelpers() noexcept;

    /// Starts a program as run() does, without waiting for it; its standard
    /// output and error go to /dev/null, and it is reaped once it ends.
    /// Throws vela::InputOutputException when it cannot be started.
    void launch(const std::string& program, const std::vector<std::string>& args) const;

    /// Sets the real-time clock to `seconds` since the epoch (0 ns). Returns 0,
    /// or the errno of the refusal.
    int setClock(std::uint64_t seconds) const;

private:
    /// What to start for `program`, after recording it.
    std::string prepareStart(const std::string& program, const std::vector<std::string>& args) const;
    /// Appends one line to the call log (only with a root folder).
    void record(const std::string& line) const;

    std::string root;
};
