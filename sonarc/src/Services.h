#pragma once

#include "Exception.h"

#include <memory>
#include <string>

namespace vela {
class ScheduledExecutor;
}
class Device;
class LoggerManager;
class ChannelList;
class LocalAssetManager;
class FallbackTrackManager;
class AssetBundleManager;
class TriggerEngine;
class FwUpdater;
class PlayerReports;
class SettingsQueue;

/// What main hands the portal's handlers, the local API and the actions: the
/// objects in main's holders. Most holders are filled after the doors are
/// bound, so each object is looked up when it is used; until its holder is
/// filled (and again once shutdown has emptied it) its accessor throws
/// vela::InvalidStateException. A record copied keeps reaching the same
/// holders and keeps none of their objects alive.
class Services {
public:
    /// main's holders, in the order main fills them; one left null reads as a
    /// holder that stays empty.
    struct Holders {
        const std::unique_ptr<Device>* device = nullptr;
        const std::unique_ptr<LoggerManager>* loggerManager = nullptr;
        const std::shared_ptr<vela::ScheduledExecutor>* executor = nullptr;
        const std::unique_ptr<PlayerReports>* reports = nullptr;
        const std::unique_ptr<ChannelList>* channelList = nullptr;
        const std::unique_ptr<LocalAssetManager>* assetStore = nullptr;
        const std::unique_ptr<AssetBundleManager>* bundleStore = nullptr;
        const std::unique_ptr<FallbackTrackManager>* fallbackTrackStore = nullptr;
        const std::unique_ptr<TriggerEngine>* triggerEngine = nullptr;
        const std::unique_ptr<FwUpdater>* firmwareUpdater = nullptr;
        const std::unique_ptr<SettingsQueue>* settingsQueue = nullptr;
    };

    /// Reaches nothing: every accessor throws.
    Services() noexcept = default;
    explicit Services(const Holders& holders) noexcept : holders(holders) {}

    Device& device() const { return held(holders.device, "the device does not exist"); }
    LoggerManager& loggerManager() const { return held(holders.loggerManager, "the logger manager does not exist"); }
    /// The executor "default": the delayed reboot and the portal's actions run there.
    vela::ScheduledExecutor& executor() const { return held(holders.executor, "the executor has stopped"); }
    /// What the player and the actions tell the portal.
    PlayerReports& reports() const { return held(holders.reports, "the player's reports do not exist"); }
    ChannelList& channelList() const { return held(holders.channelList, "the channel list does not exist"); }
    LocalAssetManager& assetStore() const { return held(holders.assetStore, "asset store does not exist"); }
    AssetBundleManager& bundleStore() const { return held(holders.bundleStore, "bundle store does not exist"); }
    FallbackTrackManager& fallbackTrackStore() const {
        return held(holders.fallbackTrackStore, "fallback-track store does not exist");
    }
    TriggerEngine& triggerEngine() const { return held(holders.triggerEngine, "trigger engine does not exist"); }
    FwUpdater& firmwareUpdater() const { return held(holders.firmwareUpdater, "the firmware updater does not exist"); }
    /// Where every change of the stored settings waits its turn.
    SettingsQueue& settingsQueue() const { return held(holders.settingsQueue, "the settings queue does not exist"); }

private:
    template <typename Holder> static typename Holder::element_type& held(const Holder* holder, const char* missing) {
        if (holder == nullptr || !*holder) {
            throw vela::InvalidStateException(missing);
        }
        return **holder;
    }

    Holders holders;
};
