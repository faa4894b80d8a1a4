#pragma once

#include <chrono>

// The stop signals (SIGTERM, SIGINT) and the main loop's wait for them. The
// handler takes no lock, calls no stdio and writes no output: it sets a
// lock-free flag and wakes the waiters through pipes, so a signal that
// interrupts a thread holding any lock cannot deadlock the process, and an
// output that nobody reads cannot hold the thread it landed on.

/// Blocks SIGTERM and SIGINT in the calling thread, so that a stop signal
/// that comes before the handlers waits for them.
void holdStopSignals();
/// Unblocks them in the calling thread: a signal held meanwhile arrives now.
void releaseStopSignals();

/// Installs onStopSignal for SIGTERM, then for SIGINT (empty mask, no flags),
/// and starts the thread that prints "CAUGHT SIGNAL <n>" on standard output
/// (vela::ConsoleWriter::standardOutput()) for each one caught. Throws
/// vela::InputOutputException when a pipe or a handler cannot be set up.
/// Calling it again changes nothing.
void installStopSignalHandlers();

/// The handler: sets the stop flag, wakes waitForStop, stopSignalFd's
/// waiters and the thread that reports the signal. Async-signal-safe.
void onStopSignal(int signal);

/// Waits until every signal caught before the call is printed, or until
/// `deadline`: what the program does before it flushes standard output.
void waitForStopReports(std::chrono::steady_clock::time_point deadline);

/// True once a stop signal has arrived; never cleared.
bool stopRequested();

/// A descriptor that is readable from the first stop signal on, for a
/// thread that waits for the stop beside something else (poll it, never
/// read it). -1 before installStopSignalHandlers.
int stopSignalFd();

/// Waits until a stop signal arrives or `deadline` has come, whichever is
/// first. One wait: an interrupted or early wake-up is not waited out again.
void waitForStop(std::chrono::steady_clock::time_point deadline);
