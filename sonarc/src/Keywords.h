#pragma once

#include <string>

// Words shared by several modules, each written in one place. They exist
// before main() starts: do not read them from another static initialiser.

/// Who caused a change, as the change reports name it.
struct ChangeOrigin {
    static inline const std::string ACTION = "ACTION";
    static inline const std::string LOCAL_API = "LOCAL_API";
};

/// Operations the portal sends to the device.
struct PortalOperation {
    static inline const std::string SET_ASSETS = "SET_ASSETS";
    static inline const std::string SET_TRIGGERS = "SET_TRIGGERS";
    static inline const std::string SET_FALLBACK_TRACKS = "SET_FALLBACK_TRACKS";
};

/// Operations the device sends to the portal.
struct PortalOperationOut {
    static inline const std::string ANNOUNCE = "ANNOUNCE";
    static inline const std::string CHANNEL_CHANGED = "CHANNEL_CHANGED";
};

/// The "type" of an action: the factory reads it, the action writes it.
struct ActionType {
    static inline const std::string SET_CHANNEL = "SET_CHANNEL";
    static inline const std::string PLAY_ASSET = "PLAY_ASSET";
    static inline const std::string PLAY_FROM_BUNDLE = "PLAY_FROM_BUNDLE";
    static inline const std::string SET_PARAMETER = "SET_PARAMETER";
    static inline const std::string FLUSH_EVENTS = "FLUSH_EVENTS";
};
