#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sonarc::test {

/// A client of the local API on 127.0.0.1:`port` that sends a request head
/// one byte every `pause`, on a thread of its own, until the server closes
/// the connection or the object goes: no single receive of the server ever
/// waits long.
class TricklingHead {
public:
    TricklingHead(std::uint16_t port, std::chrono::milliseconds pause);
    ~TricklingHead();
    TricklingHead(const TricklingHead&) = delete;
    TricklingHead& operator=(const TricklingHead&) = delete;

    Poco::Net::StreamSocket socket;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false; ///< Protected by mutex.
    std::thread sender;
};

} // namespace sonarc::test
