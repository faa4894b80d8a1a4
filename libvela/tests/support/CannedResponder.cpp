/*
 * Serves one fixed answer over loopback TCP from a background thread, one client at a time. Port 0
 * lets the system choose a free port. The request heads are shared with the test's thread under
 * the mutex.
 */
#include "CannedResponder.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

namespace vela::test {

CannedResponder::CannedResponder(std::string answer)
    : answer(std::move(answer)),
      server(std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0))),
      listenPort(server->address().port()),
      thread([this] { run(); }) {}

CannedResponder::~CannedResponder() {
    // The thread looks at this flag between clients, at least every 50 ms while idle.
    stopRequested = true;
    thread.join();
}

std::vector<std::string> CannedResponder::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void CannedResponder::run() {
    const Poco::Timespan pollTime(0, 50000);
    while (!stopRequested) {
        if (!server->poll(pollTime, Poco::Net::Socket::SELECT_READ)) {
            continue;
        }
        try {
            Poco::Net::StreamSocket client = server->acceptConnection();
            // A silent client ends in a timeout exception after 2 s and gets no answer.
            client.setReceiveTimeout(Poco::Timespan(2, 0));
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = client.receiveBytes(buffer, sizeof(buffer));
                // A client that closes its sending side early still has its partial head recorded
                // and answered.
                if (n <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(head);
            }
            client.sendBytes(answer.data(), static_cast<int>(answer.size()));
            client.shutdownSend();
            client.close();
        } catch (const Poco::Exception&) {
            // A client that went away early: serve the next one.
        }
    }
}

} // namespace vela::test
