#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

/// Shuts down a connection whose request head has not come whole within its
/// time-out, however slowly its bytes trickle in (the network library's
/// time-out counts per receive), and, at the stop, every connection still
/// open. Holds a duplicate of each watched socket, so that one the server
/// has closed meanwhile is never mistaken for another. One thread of its own.
class RequestHeadWatch {
public:
    explicit RequestHeadWatch(std::chrono::milliseconds headTimeout);
    ~RequestHeadWatch();
    RequestHeadWatch(const RequestHeadWatch&) = delete;
    RequestHeadWatch& operator=(const RequestHeadWatch&) = delete;

    /// A connection's thread, as it starts: the head must be whole before the
    /// time-out. Returns the key for the calls below.
    std::uint64_t watch(int fd);
    /// The head is whole: no more time-out for this connection.
    void headComplete(std::uint64_t key);
    /// The connection ends: forgets it.
    void forget(std::uint64_t key);
    /// Shuts down every connection watched, now and later.
    void shutAll();

private:
    struct Connection {
        int fd = -1;                                 // our duplicate
        std::chrono::steady_clock::time_point due{}; // max(): head complete
    };

    void run();

    const std::chrono::milliseconds headTimeout;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Connection> connections; // Protected by mutex
    std::uint64_t nextKey = 0;                       // Protected by mutex
    bool allShut = false;                            // Protected by mutex
    bool quit = false;                               // Protected by mutex
    std::thread thread;
};
