#pragma once

#include <sys/types.h>

// What our children leave behind, seen to by one thread of its own, so that
// no caller waits for it.

/// Takes the read end (non-blocking) of a helper's output pipe that the
/// helper, now ended, left open in something it started (a daemon): what
/// that writes is read and dropped until it closes the pipe, so that it is
/// neither killed (SIGPIPE) nor blocked by a full pipe.
void drainLeftOutput(int readEnd);

/// Reaps a child that is not waited for once it ends, by its pid only: no
/// wait for another child loses its status.
void reapWhenEnded(pid_t pid);
