#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>

#include <cstdint>
#include <memory>

class RequestWatch;

/// The local HTTP API on 127.0.0.1: a server with a backlog of 64 around one
/// LocalApiFactory, on threads of its own. A connection whose request (line,
/// header fields and body) has not all come within 5 s is closed, however
/// slowly it trickles; up to 128 are served at once, so silent clients do not
/// lock the others out.
class LocalApiServer {
public:
    /// Binds and starts; throws the network library's exception when the port is taken.
    LocalApiServer(const Services& services, std::uint16_t port);
    /// Stops if still running.
    ~LocalApiServer();
    LocalApiServer(const LocalApiServer&) = delete;
    LocalApiServer& operator=(const LocalApiServer&) = delete;

    /// Accepts no more connections, shuts down every open one (a body being
    /// read is abandoned) and waits up to 1 s for their handlers. False when
    /// some still run.
    bool stop();
    std::uint16_t port() const;
    /// Connections being served now.
    int connections() const;

private:
    std::shared_ptr<LocalApiContext> context;
    /// Outlives the server's connections, which it watches.
    std::unique_ptr<RequestWatch> watch;
    /// Outlives the server, whose connections run on it.
    Poco::ThreadPool threads;
    std::unique_ptr<Poco::Net::TCPServer> server;
    bool stopped = false;
};
