#pragma once

#include "platform/FileDescriptor.h"

#include <chrono>
#include <cstddef>
#include <string>

#include <spawn.h>

/// A child's standard output and error, read while it is waited for and
/// written into the log line by line: at most kLoggedHelperBytes of a run,
/// each line quoted (masked, then cut) as vela::quotedText quotes a value.
class HelperOutput {
public:
    /// Where the child writes.
    enum class Kind {
        /// A pipe. Once the child has ended, what it started and left
        /// running that still holds the pipe may write on: that is read and
        /// dropped in the background until it closes the pipe.
        PIPE,
        /// A file in memory, followed as it grows: a write to it never fails,
        /// blocks or ends the writer, whether or not we still read it. For a
        /// child that must outlive us, should we end while it runs (the
        /// update client's install).
        FILE,
    };

    /// Throws vela::InputOutputException when the pipe or file cannot be made.
    HelperOutput(const std::string& program, Kind kind);
    HelperOutput(const HelperOutput&) = delete;
    HelperOutput& operator=(const HelperOutput&) = delete;

    /// Makes it the child's standard output and error.
    void addTo(posix_spawn_file_actions_t& actions) const;
    /// Once the child has it.
    void started();

    /// Waits at most `wait` for output and logs what came.
    void readFor(std::chrono::milliseconds wait);

    /// Logs what is left without waiting and lets the output go (see Kind).
    /// Lines not finished when the run ends otherwise (an exception) are not
    /// logged.
    void finish();

private:
    bool readAvailable(int maxReads);
    void take(const char* bytes, std::size_t count);
    void endLine();

    const std::string program;
    const Kind kind;
    FileDescriptor readEnd;
    FileDescriptor writeEnd;   // The pipe's; the file has one descriptor, readEnd.
    std::size_t readBytes = 0; // Of the file, where the next read starts.
    std::string line;          // The head of the line being read.
    std::size_t lineBytes = 0; // Its whole length so far.
    std::size_t loggedBytes = 0;
    std::size_t unloggedBytes = 0;
    bool finished = false;
};
