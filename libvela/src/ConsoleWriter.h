#pragma once

#include "VelaExport.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vela {

/// Lines for an output that nobody may read (a pipe left unread, a terminal
/// held, a full disk): print() never waits on it. One thread of its own
/// writes the lines in order. With `maxQueued` lines waiting, a new line is
/// dropped and counted, as is a line whose write fails; the output later
/// gets one line "(N lines dropped)" where they were. The writer ignores
/// SIGPIPE for its own writes.
///
/// Callers quote outside text (vela::quotedText): a line is written as it is.
class VELA_API ConsoleWriter {
public:
    /// Writes to `fd`, which it does not own.
    ConsoleWriter(int fd, std::size_t maxQueued);
    /// Writes what `fd` takes within kFlushGrace and drops the rest. A write
    /// that still blocks then (a terminal whose reader is held) is left to
    /// its thread, which ends when the write returns.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    /// Queues `line` (without its line break). Never blocks on the output.
    void print(const std::string& line);
    /// Queues `text` as it is, a line break only where it has one: the end
    /// of a text that does not end a line. Never blocks on the output.
    void write(const std::string& text);

    /// Waits until every line queued before the call is written (or lost),
    /// or until `deadline`, whichever comes first; true in the first case.
    bool flush(std::chrono::steady_clock::time_point deadline);

    /// The process's standard output and standard error. Never destroyed, so
    /// that a line printed while the process ends still finds them; the
    /// program flushes them before it exits.
    static ConsoleWriter& standardOutput();
    static ConsoleWriter& standardError();

    static constexpr std::chrono::milliseconds kFlushGrace{1000};

private:
    struct State;
    /// Shared with the writing thread, which may outlive the writer.
    std::shared_ptr<State> state;
};

} // namespace vela
