#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/AbstractHTTPRequestHandler.h>

#include <memory>

/// GET "/version": the application, system and API versions, one line.
class VersionRequestHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit VersionRequestHandler(std::shared_ptr<LocalApiContext> context) : context(std::move(context)) {}
    void run() override;

private:
    std::shared_ptr<LocalApiContext> context;
};

/// GET the channel list: {"channels": [...]} in list order, without the version.
class GetChannelListHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit GetChannelListHandler(std::shared_ptr<LocalApiContext> context) : context(std::move(context)) {}
    void run() override;

private:
    std::shared_ptr<LocalApiContext> context;
};

/// GET the current channel: the player's channel object.
class GetCurrentChannelHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    void run() override;
};
