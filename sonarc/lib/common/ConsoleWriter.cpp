/*
 * Hands lines from the printing threads to one writer thread through a queue guarded by a mutex.
 * print() only appends or counts, while run() takes entries from the front and passes their text
 * to writeOut(), which polls the descriptor so that a stuck output can be abandoned at the stop.
 * The destructor sets the stop state, wakes the writer in both places where it may sleep, and
 * joins it.
 */
#include "common/ConsoleWriter.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace {

std::string dropNote(std::size_t count) {
    return "(" + std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped)";
}

} // namespace

// At least 1, because print() reads queue.back() at the limit, and a limit of 0 would let it do so
// on an empty queue.
ConsoleWriter::ConsoleWriter(int fd, std::size_t maxQueued) : fd(fd), maxQueued(std::max<std::size_t>(maxQueued, 1)) {
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create the console's wake-up pipe");
    }
    // Started last: the thread uses the pipe, and a throw above leaves no thread to join.
    writer = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        giveUpAt = std::chrono::steady_clock::now() + kFlushGrace;
    }
    // Wakes run() from its wait for entries; the byte below wakes writeOut() from a poll without
    // timeout.
    changed.notify_all();
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &byte, 1);
    writer.join();
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

ConsoleWriter& ConsoleWriter::standardOutput() {
    static ConsoleWriter writer(STDOUT_FILENO, 256);
    return writer;
}

void ConsoleWriter::print(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lines >= maxQueued) {
            // Losses in a row share one note. With a limit of 2 and A, B waiting, C adds a note of
            // 1 and D raises it to 2.
            if (queue.back().dropped == 0) {
                queue.push_back(Entry{"", 0});
            }
            ++queue.back().dropped;
            return;
        }
        queue.push_back(Entry{line, 0});
        ++lines;
    }
    changed.notify_one();
}

void ConsoleWriter::run() {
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
        // A stop does not end the loop while entries remain, so the queue is drained first, within
        // the grace.
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) {
            return;
        }
        const Entry entry = std::move(queue.front());
        queue.pop_front();
        std::string text;
        if (entry.dropped > 0) {
            text = dropNote(entry.dropped + lost) + "\n";
        } else {
            --lines;
            text = (lost > 0 ? dropNote(lost) + "\n" : "") + entry.line + "\n";
        }
        // What is lost if this write fails too: with 2 lost before, a failing line makes 3.
        const std::size_t failing = lost + (entry.dropped > 0 ? entry.dropped : 1);
        // writeOut() locks the mutex itself, and print() must not wait for the output.
        lock.unlock();
        const bool written = writeOut(text);
        lock.lock();
        lost = written ? 0 : failing;
    }
}

bool ConsoleWriter::writeOut(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                // Rounded up, so that a remaining fraction of a millisecond still counts as 1 and
                // not as expired.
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
        // Error conditions go on to write(), whose errno then decides the outcome.
        if (ready <= 0 || (fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
            continue;
        }
        // Writable means room for PIPE_BUF bytes: a piece no larger never blocks.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
        const ssize_t written = ::write(fd, bytes.data() + done, piece);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}
