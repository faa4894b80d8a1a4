#pragma once

#include <atomic>
#include <string>

/// What the local API's handlers share: the system version and whether the
/// server is stopping (a body still being read is then abandoned).
struct LocalApiContext {
    std::string systemVersion;
    std::atomic<bool> stopping{false};
};
