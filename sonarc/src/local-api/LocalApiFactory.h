#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <functional>
#include <memory>

/// Routes by exact method and exact path (the query is ignored); anything
/// else gets no handler, which the server answers with 501.
class LocalApiFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    /// Told once the request is read whole, its body too.
    using RequestRead = std::function<void()>;

    explicit LocalApiFactory(std::shared_ptr<LocalApiContext> context);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
    /// As above; `requestRead` is called at once unless the handler reads a
    /// body, which calls it when its read ends.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request,
                                                        const RequestRead& requestRead);

private:
    std::shared_ptr<LocalApiContext> context;
};
