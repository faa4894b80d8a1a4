#pragma once

#include "ReturnCode.h"

#include <Poco/Dynamic/Var.h>

#include <functional>
#include <memory>
#include <string>

class PortalApi;
class LocalAssetManager;
class AssetBundleManager;

/// What main hands every action it makes: each action keeps a copy. The
/// player is reached through PlayerControlUse and the channel list through
/// channelList(); both outlive every action.
struct ActionLinks {
    /// PARAMETER_CHANGED goes out here; null: the report is not sent.
    PortalApi* portal = nullptr;
    /// main's holders of the content store, filled after the actions' links.
    const std::unique_ptr<LocalAssetManager>* assetManager = nullptr;
    const std::unique_ptr<AssetBundleManager>* bundleManager = nullptr;
    /// Applies one device setting by its key (the parameter API).
    std::function<vela::ReturnCode(const std::string& key, const Poco::Dynamic::Var& value)> setParameter;
};
