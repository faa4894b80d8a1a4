#pragma once

#include "Services.h"

#include <atomic>

/// What the local API's handlers share: main's services, and whether the server
/// is stopping (a body still being read is then abandoned).
struct LocalApiContext {
    explicit LocalApiContext(const Services& services) : services(services) {}

    const Services services;
    std::atomic<bool> stopping{false};
};
