#pragma once

#include "local-api/LocalApiContext.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>

/// Routes by exact method and exact path (the query is ignored); anything
/// else gets no handler, which the server answers with 501.
class LocalApiFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit LocalApiFactory(std::shared_ptr<LocalApiContext> context);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::shared_ptr<LocalApiContext> context;
};
