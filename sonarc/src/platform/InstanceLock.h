#pragma once

#include <string>

/// Makes sure one sonarc runs per device: takes an exclusive flock on
/// <runtimeDir>/sonarc.lock (made when missing) and keeps its descriptor open,
/// never closed, so that the kernel releases the lock at the process's end,
/// whatever ends it. The descriptor is not passed to children. False when
/// another process holds the lock; throws vela::InputOutputException when the
/// file cannot be opened or locked at all.
bool lockRuntimeDirForLife(const std::string& runtimeDir);
