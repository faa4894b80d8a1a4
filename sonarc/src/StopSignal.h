#pragma once

#include <chrono>

// The stop signals (SIGTERM, SIGINT) and the main loop's wait for them. The
// handler takes no lock and calls no stdio: it writes its line with write(2),
// sets a lock-free flag and wakes the waiter through a pipe, so a signal that
// interrupts a thread holding any lock cannot deadlock the process.

/// Installs onStopSignal for SIGTERM, then for SIGINT (empty mask, no flags).
/// Throws vela::InputOutputException when the wake-up pipe or a handler
/// cannot be set up. Calling it again changes nothing.
void installStopSignalHandlers();

/// The handler: sets the stop flag, wakes waitForStop and stopSignalFd's
/// waiters, then writes "CAUGHT SIGNAL <n>\n" to standard output unless that
/// output would block. Async-signal-safe.
void onStopSignal(int signal);

/// True once a stop signal has arrived; never cleared.
bool stopRequested();

/// A descriptor that is readable from the first stop signal on, for a
/// thread that waits for the stop beside something else (poll it, never
/// read it). -1 before installStopSignalHandlers.
int stopSignalFd();

/// Waits until a stop signal arrives or `deadline` has come, whichever is
/// first. One wait: an interrupted or early wake-up is not waited out again.
void waitForStop(std::chrono::steady_clock::time_point deadline);
