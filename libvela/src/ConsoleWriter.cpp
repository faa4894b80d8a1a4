#include "ConsoleWriter.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vela {

namespace {

std::string dropNote(std::size_t count) {
    return "(" + std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped)";
}

struct Entry {
    std::string text;
    std::size_t dropped = 0; ///< A note for this many lost lines when > 0.
};

} // namespace

struct VELA_LOCAL ConsoleWriter::State {
    State(int fd, std::size_t maxQueued) : fd(fd), maxQueued(std::max<std::size_t>(maxQueued, 1)) {
        if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create the console's wake-up pipe");
        }
    }
    ~State() {
        ::close(wakeFds[0]);
        ::close(wakeFds[1]);
    }

    void run();
    /// Writes all of `bytes`; false when the write failed or the stop's grace ran out.
    bool writeOut(const std::string& bytes);

    const int fd;
    const std::size_t maxQueued;
    int wakeFds[2] = {-1, -1}; ///< Written once, at the stop.
    std::mutex mutex;
    std::condition_variable changed;                ///< For the writing thread.
    std::condition_variable progress;               ///< For flush and the stop.
    std::deque<Entry> queue;                        ///< Protected by mutex.
    std::size_t lines = 0;                          ///< Texts (not notes) in queue; protected by mutex.
    std::uint64_t queued = 0;                       ///< Entries ever queued; protected by mutex.
    std::uint64_t done = 0;                         ///< Entries written or lost; protected by mutex.
    bool stopping = false;                          ///< Protected by mutex.
    bool finished = false;                          ///< The thread is past its last write; protected by mutex.
    std::chrono::steady_clock::time_point giveUpAt; ///< Set with stopping.
    std::thread writer;
};

ConsoleWriter::ConsoleWriter(int fd, std::size_t maxQueued) : state(std::make_shared<State>(fd, maxQueued)) {
    state->writer = std::thread([shared = state] { shared->run(); });
}

ConsoleWriter::~ConsoleWriter() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    state->giveUpAt = std::chrono::steady_clock::now() + kFlushGrace;
    state->changed.notify_all();
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(state->wakeFds[1], &byte, 1);
    // Past the grace only a write that blocks holds the thread: the state
    // is its own, and the process's exit does not wait for it.
    const bool ended = state->progress.wait_until(lock, state->giveUpAt + std::chrono::milliseconds(100),
                                                  [this] { return state->finished; });
    lock.unlock();
    if (ended) {
        state->writer.join();
    } else {
        state->writer.detach();
    }
}

ConsoleWriter& ConsoleWriter::standardOutput() {
    static ConsoleWriter* const writer = new ConsoleWriter(STDOUT_FILENO, 256);
    return *writer;
}

ConsoleWriter& ConsoleWriter::standardError() {
    static ConsoleWriter* const writer = new ConsoleWriter(STDERR_FILENO, 256);
    return *writer;
}

void ConsoleWriter::print(const std::string& line) {
    write(line + "\n");
}

void ConsoleWriter::write(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->lines >= state->maxQueued) {
            if (state->queue.back().dropped == 0) {
                state->queue.push_back(Entry{"", 0});
                ++state->queued;
            }
            ++state->queue.back().dropped;
            return;
        }
        state->queue.push_back(Entry{text, 0});
        ++state->lines;
        ++state->queued;
    }
    state->changed.notify_one();
}

bool ConsoleWriter::flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state->mutex);
    const std::uint64_t target = state->queued;
    return state->progress.wait_until(lock, deadline, [&] { return state->done >= target; });
}

void ConsoleWriter::State::run() {
    // A closed pipe must cost the line, not the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    // Lines whose write failed; told before the next line, so that an
    // output that keeps failing is not tried in a loop.
    std::size_t lost = 0;
    while (true) {
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) {
            break;
        }
        const Entry entry = std::move(queue.front());
        queue.pop_front();
        std::string text;
        if (entry.dropped > 0) {
            text = dropNote(entry.dropped + lost) + "\n";
        } else {
            --lines;
            text = (lost > 0 ? dropNote(lost) + "\n" : "") + entry.text;
        }
        const std::size_t failing = lost + (entry.dropped > 0 ? entry.dropped : 1);
        lock.unlock();
        const bool written = writeOut(text);
        lock.lock();
        lost = written ? 0 : failing;
        ++done;
        progress.notify_all();
    }
    finished = true;
    progress.notify_all();
}

bool ConsoleWriter::State::writeOut(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return false;
                }
                timeoutMs = static_cast<int>(left.count());
            }
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFds[0], POLLIN, 0}};
        // After the stop the wake-up stays readable: only the output is watched then.
        const int ready = ::poll(fds, timeoutMs < 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0 || (fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
            continue;
        }
        // Writable means room for PIPE_BUF bytes on a pipe; a terminal may
        // still block here, which only the stop's grace bounds.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
        const ssize_t count = ::write(fd, bytes.data() + written, piece);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

} // namespace vela
