#pragma once

#include "ApiHandlerLinks.h"

#include <atomic>

/// What the local API's handlers share: main's links, and whether the server
/// is stopping (a body still being read is then abandoned).
struct LocalApiContext {
    explicit LocalApiContext(const ApiHandlerLinks& links) : links(links) {}

    const ApiHandlerLinks links;
    std::atomic<bool> stopping{false};
};
