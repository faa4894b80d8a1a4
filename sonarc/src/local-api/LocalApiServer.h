#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <cstdint>
#include <memory>

/// The local HTTP API on 127.0.0.1: a server with a backlog of 64 around one
/// LocalApiFactory, on threads of its own. A connection that sends no complete
/// request within 5 s is closed; up to 128 are served at once, so silent
/// clients do not lock the others out.
class LocalApiServer {
public:
    /// Binds and starts; throws the network library's exception when the port is taken.
    LocalApiServer(const Services& services, std::uint16_t port);
    /// Stops if still running.
    ~LocalApiServer();
    LocalApiServer(const LocalApiServer&) = delete;
    LocalApiServer& operator=(const LocalApiServer&) = delete;

    /// Accepts no more connections and waits up to 5 s for the running ones,
    /// whose body reads are abandoned meanwhile. False when some still run.
    bool stop();
    std::uint16_t port() const;

private:
    std::shared_ptr<LocalApiContext> context;
    /// Outlives the server, whose connections run on it.
    Poco::ThreadPool threads;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    bool stopped = false;
};
