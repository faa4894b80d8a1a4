#pragma once

#include <memory>

namespace vela {
class ScheduledExecutor;
}
class Device;
class LoggerManager;

/// What main hands to the front doors, the portal's request handlers and the
/// local HTTP API, before either takes a request. Everything it names
/// outlives both. The player is reached through PlayerControlUse and the
/// channel list through channelList(), as both are made after the front doors.
struct ApiHandlerLinks {
    Device& device;
    /// The executor "default": the delayed reboot runs there.
    std::shared_ptr<vela::ScheduledExecutor> executor;
    const LoggerManager& loggerManager;
};
