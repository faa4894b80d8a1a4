#pragma once

#include <string>

// Words shared by several modules, each written in one place. They exist
// before main() starts: do not read them from another static initialiser.

/// Operations the device sends to the portal.
struct PortalOperationOut {
    static inline const std::string ANNOUNCE = "ANNOUNCE";
    static inline const std::string CHANNEL_CHANGED = "CHANNEL_CHANGED";
};
