#include "local-api/LocalApiServer.h"

#include "local-api/LocalApiFactory.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <thread>

namespace {

const int kBacklog = 64;
const auto kStopWait = std::chrono::seconds(5);

} // namespace

LocalApiServer::LocalApiServer(const ApiHandlerLinks& links, std::uint16_t port)
    : context(std::make_shared<LocalApiContext>(links)) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", port), kBacklog);
    server = std::make_unique<Poco::Net::HTTPServer>(new LocalApiFactory(this->context), socket,
                                                     new Poco::Net::HTTPServerParams);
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
