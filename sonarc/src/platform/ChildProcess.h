#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

/// Runs `executable` with `args` directly (no shell), standard input from
/// /dev/null, and waits for it to end. A name without a slash is searched in
/// PATH. Returns the exit status, or 128 + the signal number when a signal
/// ended it. Throws vela::InputOutputException naming the program when it
/// cannot be started.
int runChild(const std::string& executable, const std::vector<std::string>& args);

/// The same, with the child's standard output collected into `output` while it
/// runs. More than `maxOutput` bytes close the pipe, wait for the child and
/// throw vela::InputOutputException "output too large". A child still running
/// `timeout` after its start is killed with the processes it started, and
/// vela::InputOutputException "timeout" is thrown.
int runChild(const std::string& executable, const std::vector<std::string>& args, std::string& output,
             std::size_t maxOutput, std::chrono::milliseconds timeout);

/// Starts `executable` with `args` as runChild does and returns at once; the
/// child is not waited for and no handle is kept (it is reaped by a later
/// launch). Throws vela::InputOutputException when it cannot be started.
void launchChild(const std::string& executable, const std::vector<std::string>& args);

/// The exception runChild throws when `program` cannot be started for `error` (an errno).
[[noreturn]] void throwCannotStart(const std::string& program, int error);
