#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

/// Shuts down a connection whose request, head and body, has not come whole
/// within its time-out, however slowly its bytes trickle in (the network
/// library's time-out counts per receive), and, at the stop, every connection
/// still open. Holds a duplicate of each watched socket, so that one the
/// server has closed meanwhile is never mistaken for another. One thread of
/// its own.
class RequestWatch {
public:
    explicit RequestWatch(std::chrono::milliseconds requestTimeout);
    ~RequestWatch();
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;

    /// A connection's thread, as it starts: the request must be read before
    /// the time-out. Returns the key for the calls below.
    std::uint64_t watch(int fd);
    /// The request is read: no more time-out for this connection, whose
    /// handler answers now.
    void requestRead(std::uint64_t key);
    /// The connection ends: forgets it.
    void forget(std::uint64_t key);
    /// Shuts down every connection watched, now and later.
    void shutAll();

private:
    struct Connection {
        int fd = -1;                                 // our duplicate
        std::chrono::steady_clock::time_point due{}; // max(): request read
    };

    void run();

    const std::chrono::milliseconds requestTimeout;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Connection> connections; // Protected by mutex
    std::uint64_t nextKey = 0;                       // Protected by mutex
    bool allShut = false;                            // Protected by mutex
    bool quit = false;                               // Protected by mutex
    std::thread thread;
};
