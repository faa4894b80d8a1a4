#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/AbstractHTTPRequestHandler.h>

#include <functional>
#include <memory>

/// PUT the current channel: {"id": ...} selects the list's channel of that
/// id. 200 when switched, 404 for an unknown id, 400 for an unusable body (also
/// one above 64 KiB) or a failed switch; no body in any case.
class SetCurrentChannelHandler : public Poco::Net::AbstractHTTPRequestHandler {
public:
    /// `bodyRead` is called once the read of the body ends, however it ends.
    SetCurrentChannelHandler(std::shared_ptr<LocalApiContext> context, std::function<void()> bodyRead)
        : context(std::move(context)),
          bodyRead(std::move(bodyRead)) {}
    void run() override;

    /// The largest body read.
    static const std::size_t kMaxBodyBytes = 64 * 1024;

private:
    /// The body, throwing past kMaxBodyBytes or when the server stops.
    std::string readBody();

    std::shared_ptr<LocalApiContext> context;
    const std::function<void()> bodyRead;
};
