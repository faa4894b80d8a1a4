#include "local-api/LocalApiServer.h"

#include "local-api/LocalApiFactory.h"
#include "local-api/RequestWatch.h"

#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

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
const auto kRequestTimeout = std::chrono::seconds(5);
const int kIdleThreadSeconds = 10;
// Every connection is shut down first: what is left is a handler's own work.
const auto kStopWait = std::chrono::seconds(1);

// Routes a connection's request and tells the watch once it is read whole.
class RequestReadFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    RequestReadFactory(LocalApiFactory& routes, RequestWatch& watch, std::uint64_t key)
        : routes(routes),
          watch(watch),
          key(key) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
        return routes.createRequestHandler(request, [&watch = watch, key = key] { watch.requestRead(key); });
    }

private:
    LocalApiFactory& routes;
    RequestWatch& watch;
    const std::uint64_t key;
};

// The network library's HTTP connection, watched while it runs.
class WatchedConnection : public Poco::Net::TCPServerConnection {
public:
    WatchedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      LocalApiFactory& routes, RequestWatch& watch)
        : Poco::Net::TCPServerConnection(socket),
          params(std::move(params)),
          routes(routes),
          watch(watch) {}

    void run() override {
        const std::uint64_t key = watch.watch(socket().impl()->sockfd());
        try {
            Poco::Net::HTTPServerConnection(socket(), params, new RequestReadFactory(routes, watch, key)).run();
        } catch (...) {
            watch.forget(key);
            throw;
        }
        watch.forget(key);
    }

private:
    Poco::Net::HTTPServerParams::Ptr params;
    LocalApiFactory& routes;
    RequestWatch& watch;
};

class WatchedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    WatchedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, std::shared_ptr<LocalApiContext> context,
                             RequestWatch& watch)
        : params(std::move(params)),
          routes(std::make_unique<LocalApiFactory>(std::move(context))),
          watch(watch) {}

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new WatchedConnection(socket, params, *routes, watch);
    }

private:
    Poco::Net::HTTPServerParams::Ptr params;
    std::unique_ptr<LocalApiFactory> routes;
    RequestWatch& watch;
};

} // namespace

LocalApiServer::LocalApiServer(const Services& services, std::uint16_t port)
    : context(std::make_shared<LocalApiContext>(services)),
      watch(std::make_unique<RequestWatch>(kRequestTimeout)),
      threads("local-api", 1, kMaxConnectionThreads, kIdleThreadSeconds) {
    // Without port reuse: another listener on the port is a failure to bind,
    // not a second server sharing its connections.
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, false);
    socket.listen(kBacklog);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kMaxConnectionThreads);
    params->setMaxQueued(kMaxQueuedConnections);
    params->setTimeout(Poco::Timespan(std::chrono::microseconds(kRequestTimeout).count()));
    // Every answer closes its connection anyway.
    params->setKeepAlive(false);
    server = std::make_unique<Poco::Net::TCPServer>(new WatchedConnectionFactory(params, context, *watch), threads,
                                                    socket, params);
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
    // stop() neither ends the connections under way nor waits for them, and
    // their handlers use the player and the list, which go next.
    watch->shutAll();
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (server->currentConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return server->currentConnections() == 0;
}

std::uint16_t LocalApiServer::port() const {
    return server->port();
}

int LocalApiServer::connections() const {
    return server->currentConnections();
}
