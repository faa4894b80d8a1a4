#pragma once

#include <memory>

namespace vela {
class ScheduledExecutor;
}
class Device;
class FwUpdater;
class LoggerManager;
class LocalAssetManager;
class FallbackTrackManager;
class AssetBundleManager;
class TriggerEngine;
struct ActionLinks;

/// What main hands to the front doors, the portal's request handlers and the
/// local HTTP API, before either takes a request. Everything it names
/// outlives both. The player is reached through PlayerControlUse and the
/// channel list through channelList(), as both are made after the front doors.
struct ApiHandlerLinks {
    Device& device;
    /// The executor "default": the delayed reboot runs there.
    std::shared_ptr<vela::ScheduledExecutor> executor;
    LoggerManager& loggerManager;
    /// main's holder of the firmware updater, made after the handlers.
    const std::unique_ptr<FwUpdater>* firmwareUpdater = nullptr;
    /// main's holders of the content store, filled after the handlers are bound.
    const std::unique_ptr<LocalAssetManager>* assetManager = nullptr;
    const std::unique_ptr<FallbackTrackManager>* fallbackTrackManager = nullptr;
    const std::unique_ptr<AssetBundleManager>* bundleManager = nullptr;
    /// main's holder of the schedule, filled after the handlers are bound.
    const std::unique_ptr<TriggerEngine>* triggerEngine = nullptr;
    /// What every action made by a portal command keeps.
    const ActionLinks* actionLinks = nullptr;
};
