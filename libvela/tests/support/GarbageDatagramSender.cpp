#include "GarbageDatagramSender.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <random>

namespace vela::test {

GarbageDatagramSender::GarbageDatagramSender(std::uint16_t port)
    : thread([this, port] {
          Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), false);
          const Poco::Net::SocketAddress target("127.0.0.1", port);
          std::mt19937 random(7);
          char bytes[200];
          while (!stopping) {
              for (char& byte : bytes) {
                  byte = static_cast<char>(random());
              }
              socket.sendTo(bytes, sizeof bytes, target);
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

GarbageDatagramSender::~GarbageDatagramSender() {
    stopping = true;
    thread.join();
}

} // namespace vela::test
