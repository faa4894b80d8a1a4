#pragma once

#include <cstdint>
#include <string>

/// Where downloads go and how much room they must leave: shared by main
/// with the content store.
struct Storage {
    /// The device's data directory.
    std::string path;
    /// Bytes a download must leave free on it.
    std::uint64_t reserve;
};
