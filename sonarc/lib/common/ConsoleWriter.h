#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

/// Lines for an output that nobody may read (standard output: a pipe left
/// unread, a terminal held, a full disk): print() never waits on it. One
/// thread of its own writes the lines in order. With `maxQueued` lines
/// waiting, a new line is dropped and counted, as is a line whose write
/// fails; the output later gets one line "(N lines dropped)" where they
/// were. The writer ignores SIGPIPE for its own writes.
///
/// Callers quote outside text (vela::quotedText): a line is written as it is.
class ConsoleWriter {
public:
    /// Writes to `fd`, which it does not own.
    ConsoleWriter(int fd, std::size_t maxQueued);
    /// Writes what `fd` takes within `flushGrace`, drops the rest, joins.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    /// Queues `line` (without its line break). Never blocks on the output.
    void print(const std::string& line);

    /// The process's standard output.
    static ConsoleWriter& standardOutput();

    static constexpr std::chrono::milliseconds kFlushGrace{1000};

private:
    struct Entry {
        std::string line;
        std::size_t dropped = 0; ///< A note for this many lost lines when > 0.
    };

    void run();
    /// Writes all of `bytes`; false when the write failed or the stop's grace ran out.
    bool writeOut(const std::string& bytes);

    const int fd;
    const std::size_t maxQueued;
    int wakeFds[2] = {-1, -1}; ///< Written once, at the stop.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> queue;                        ///< Protected by mutex.
    std::size_t lines = 0;                          ///< Lines (not notes) in queue; protected by mutex.
    bool stopping = false;                          ///< Protected by mutex.
    std::chrono::steady_clock::time_point giveUpAt; ///< Set with stopping.
    std::thread writer;
};
