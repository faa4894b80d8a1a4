/*
 * Connects in the constructor, then has a thread send a fixed request head of 152 bytes, one byte
 * per pause. The thread ends when the head is out, a send throws or the destructor sets `done`.
 */
#include "TricklingHead.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <string>

namespace sonarc::test {

// The thread uses the socket, mutex, condition and flag at once, so `sender` must stay the last
// member declared.
TricklingHead::TricklingHead(std::uint16_t port, std::chrono::milliseconds pause)
    : socket(Poco::Net::SocketAddress("127.0.0.1", port)),
      sender([this, pause] {
          const std::string head =
              "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'x') + "\r\n\r\n";
          std::unique_lock<std::mutex> lock(mutex);
          for (std::size_t i = 0; i < head.size() && !done; ++i) {
              try {
                  socket.sendBytes(head.data() + i, 1);
              } catch (const Poco::Exception&) {
                  return;
              }
              // The wait releases the mutex, which lets the destructor set `done` and cut even a
              // long pause short before it joins.
              wake.wait_for(lock, pause, [this] { return done; });
          }
      }) {}

TricklingHead::~TricklingHead() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_all();
    sender.join();
}

} // namespace sonarc::test
