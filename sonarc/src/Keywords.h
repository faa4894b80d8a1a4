#pragma once

#include <string>

// Words shared by several modules, each written in one place. They exist
// before main() starts: do not read them from another static initialiser.

/// Who caused a change, as written into change reports.
struct ChangeOrigin {
    static const std::string BOOT;
    static const std::string ACTION;
    static const std::string LOCAL_API;
};

/// Operations the portal asks of the device.
struct PortalOperation {
    static const std::string SET_ASSETS;
    static const std::string SET_TRIGGERS;
    static const std::string SET_FALLBACK_TRACKS;
};

/// Operations the device sends to the portal.
struct PortalOperationOut {
    static const std::string ANNOUNCE;
    static const std::string CHANNEL_CHANGED;
};

/// Kinds of scheduled actions.
struct ActionType {
    static const std::string FLUSH_EVENTS;
    static const std::string SET_PARAMETER;
};
