#pragma once

#include "Exception.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

/// A helper still running at its time-out, killed with what it started.
class HelperTimeoutException : public vela::InputOutputException {
public:
    HelperTimeoutException() : vela::InputOutputException("timeout") {}
};

// Every child starts with standard input from /dev/null. The children waited
// for write their standard output and error into the log, line by line,
// quoted, at most kLoggedHelperBytes of them per run (the rest is counted);
// a child that is not waited for writes them to /dev/null. Reading never
// holds a wait beyond its time-out, nor a child in a full pipe; what a child
// leaves running may write on after it ended (see HelperOutput), and every
// child started is reaped.

/// How much of one run's output reaches the log.
inline constexpr std::size_t kLoggedHelperBytes = 16 * 1024;

/// Runs `executable` with `args` directly (no shell) and waits for it to end.
/// A name without a slash is searched in PATH. Returns the exit status, or
/// 128 + the signal number when a signal ended it. Throws vela::InputOutputException naming the program when it
/// cannot be started. Its output goes to a file in memory that is read as it
/// grows, so that it writes on unharmed should we end while it runs.
int runChild(const std::string& executable, const std::vector<std::string>& args);

/// The same for a helper: the child leads a process group of its own, and
/// one still running `timeout` after its start, or at the calling thread's
/// helper cut (HelperCut.h), is killed with that group and
/// HelperTimeoutException is thrown. Until it is reaped, endHungHelpers()
/// ends it.
int runChild(const std::string& executable, const std::vector<std::string>& args, std::chrono::milliseconds timeout);

/// The same, with the child's standard output collected into `output` while it
/// runs (its standard error goes to /dev/null). More than `maxOutput` bytes
/// close the pipe, wait for the child and throw vela::InputOutputException
/// "output too large". A child still running `timeout` after its start is
/// killed with the processes it started, and HelperTimeoutException is thrown.
int runChild(const std::string& executable, const std::vector<std::string>& args, std::string& output,
             std::size_t maxOutput, std::chrono::milliseconds timeout);

/// Kills the process group of every child that a runChild with a time-out
/// waits for at this moment; the waits then return the children's status.
/// Takes no lock and allocates nothing: callable from any thread, whatever
/// the others hold.
void endHungHelpers() noexcept;

/// Starts `executable` with `args` as runChild does and returns at once; the
/// child is not waited for (it is reaped in the background once it ends).
/// Throws vela::InputOutputException when it cannot be started.
void launchChild(const std::string& executable, const std::vector<std::string>& args);

/// The exception runChild throws when `program` cannot be started for `error` (an errno).
[[noreturn]] void throwCannotStart(const std::string& program, int error);
