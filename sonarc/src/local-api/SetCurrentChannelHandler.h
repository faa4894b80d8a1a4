#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/AbstractHTTPRequestHandler.h>

#include <memory>

/// PUT the current channel: {"id": ...} selects the list's channel of that
/// id. 200 when switched, 404 for an unknown id, 400 for an unusable body (also
/// one above 64 KiB) or a failed switch; no body in any case.
class SetCurrentChannelHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    explicit SetCurrentChannelHandler(std::shared_ptr<LocalApiContext> context) : context(std::move(context)) {}
    void run() override;

    /// The largest body read.
    static const std::size_t kMaxBodyBytes = 64 * 1024;

private:
    /// The body, throwing past kMaxBodyBytes or when the server stops.
    std::string readBody();

    std::shared_ptr<LocalApiContext> context;
};
