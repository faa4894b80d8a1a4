#pragma once

#include "AudioLoopCore.h"

#include <Poco/Net/AbstractHTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>

namespace vela::loop {

/// The HTTP JSON API: PUT /api/v1/input/config, PUT /api/v1/volume and
/// GET /api/v1/stats; anything else gets the server's 501.
class LocalApiFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit LocalApiFactory(std::shared_ptr<AudioLoopCore> core);
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::shared_ptr<AudioLoopCore> core;
};

/// What the three handlers share: the core they act on.
class CoreRequestHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit CoreRequestHandler(std::shared_ptr<AudioLoopCore> core) : core(std::move(core)) {}

protected:
    std::shared_ptr<AudioLoopCore> core;
};

class GetStatsHandler : public CoreRequestHandler {
public:
    using CoreRequestHandler::CoreRequestHandler;
    void run() override;
};

class PutInputConfigHandler : public CoreRequestHandler {
public:
    using CoreRequestHandler::CoreRequestHandler;
    void run() override;
};

class PutVolumeConfig : public CoreRequestHandler {
public:
    using CoreRequestHandler::CoreRequestHandler;
    void run() override;
};

} // namespace vela::loop
