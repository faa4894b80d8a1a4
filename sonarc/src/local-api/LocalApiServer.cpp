#include "local-api/LocalApiServer.h"

#include "local-api/LocalApiFactory.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <thread>

namespace {

const int kBacklog = 64;
// Other programs on the device may hold connections open without a word (a
// page left open, a client that hung): each costs a thread for at most the
// request time-out, and there are threads enough for a normal client to
// get through meanwhile.
const int kMaxConnectionThreads = 128;
const int kMaxQueuedConnections = 64;
const Poco::Timespan kRequestTimeout(5, 0);
const int kIdleThreadSeconds = 10;
const auto kStopWait = std::chrono::seconds(5);

} // namespace

LocalApiServer::LocalApiServer(const Services& services, std::uint16_t port)
    : context(std::make_shared<LocalApiContext>(services)),
      threads("local-api", 1, kMaxConnectionThreads, kIdleThreadSeconds) {
    // Without port reuse: another listener on the port is a failure to bind,
    // not a second server sharing its connections.
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, false);
    socket.listen(kBacklog);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kMaxConnectionThreads);
    params->setMaxQueued(kMaxQueuedConnections);
    params->setTimeout(kRequestTimeout);
    // Every answer closes its connection anyway.
    params->setKeepAlive(false);
    server = std::make_unique<Poco::Net::HTTPServer>(new LocalApiFactory(this->context), threads, socket, params);
    server->start();
}

LocalApiServer::~LocalApiServer() {
    stop();
}

bool LocalApiServer::stop() {
    if (stopped) {
        return server->currentConnections() == 0;
    }
    stopped = true;
    context->stopping = true;
    server->stop();
    // stop() does not wait for the requests under way, and their handlers
    // use the player and the list, which go next.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (server->currentConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return server->currentConnections() == 0;
}

std::uint16_t LocalApiServer::port() const {
    return server->port();
}
