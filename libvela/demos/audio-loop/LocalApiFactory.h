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

class GetStatsHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit GetStatsHandler(std::shared_ptr<AudioLoopCore> core) : core(std::move(core)) {}
    void run() override;

private:
    std::shared_ptr<AudioLoopCore> core;
};

class PutInputConfigHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit PutInputConfigHandler(std::shared_ptr<AudioLoopCore> core) : core(std::move(core)) {}
    void run() override;

private:
    std::shared_ptr<AudioLoopCore> core;
};

class PutVolumeConfig : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit PutVolumeConfig(std::shared_ptr<AudioLoopCore> core) : core(std::move(core)) {}
    void run() override;

private:
    std::shared_ptr<AudioLoopCore> core;
};

} // namespace vela::loop
