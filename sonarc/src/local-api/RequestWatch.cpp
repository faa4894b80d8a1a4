/*
 * Connection threads and one waiting thread share, under one mutex, a map of duplicated sockets.
 * watch adds an entry with a deadline, requestRead lifts the deadline and forget closes the
 * duplicate. The waiting thread sleeps until the earliest deadline and shuts down what is overdue.
 */
#include "local-api/RequestWatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// The thread is the last member declared, so the mutex, map and flags exist before run() uses
// them.
RequestWatch::RequestWatch(std::chrono::milliseconds requestTimeout)
    : requestTimeout(requestTimeout),
      thread([this] { run(); }) {}

RequestWatch::~RequestWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so that run() cannot miss the notify between testing quit and
        // waiting.
        quit = true;
    }
    changed.notify_all();
    thread.join();
    for (const auto& entry : connections) {
        ::close(entry.second.fd);
    }
}

std::uint64_t RequestWatch::watch(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t key = nextKey++;
    Connection connection;
    connection.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    connection.due = Clock::now() + requestTimeout;
    // Without a duplicate the key has no entry, and requestRead and forget ignore it.
    if (connection.fd < 0) {
        return key;
    }
    if (allShut) {
        ::shutdown(connection.fd, SHUT_RDWR);
    }
    connections.emplace(key, connection);
    changed.notify_all();
    return key;
}

void RequestWatch::requestRead(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = connections.find(key);
    if (found != connections.end()) {
        // Needs no notify: at worst the thread wakes at the old deadline and works out the next.
        found->second.due = Clock::time_point::max();
    }
}

void RequestWatch::forget(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = connections.find(key);
    if (found != connections.end()) {
        ::close(found->second.fd);
        connections.erase(found);
    }
}

void RequestWatch::shutAll() {
    std::lock_guard<std::mutex> lock(mutex);
    allShut = true;
    for (const auto& entry : connections) {
        ::shutdown(entry.second.fd, SHUT_RDWR);
    }
}

void RequestWatch::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& entry : connections) {
            Connection& connection = entry.second;
            if (connection.due <= now) {
                // The connection's thread then reads the end and closes it.
                ::shutdown(connection.fd, SHUT_RDWR);
                // Keeps later passes from shutting it down again; the entry stays until forget or
                // the destructor.
                connection.due = Clock::time_point::max();
            } else if (connection.due < next) {
                next = connection.due;
            }
        }
        if (next == Clock::time_point::max()) {
            changed.wait(lock);
        } else {
            changed.wait_until(lock, next);
        }
    }
}
