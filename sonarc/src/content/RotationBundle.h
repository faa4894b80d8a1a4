#pragma once

#include "content/AssetBundle.h"

#include <mutex>
#include <vector>

/// Hands out its assets in turn, skipping those the asset list does not hold
/// enabled without losing the others' turn. Any thread; two callers never
/// interleave on the position.
class RotationBundle : public AssetBundle {
public:
    /// Throws vela::InvalidArgumentsException for another type than "ROTATION",
    /// the JSON library's exceptions for parameters without an "assets" array
    /// of strings.
    RotationBundle(const std::string& id, const std::string& type, std::uint32_t version,
                   const Poco::JSON::Object::Ptr& parameters, const AbstractAssetManager& assetManager);

    /// Takes the bundle's lock, then the asset manager's.
    std::string nextAsset() override;
    /// {"assets": [ids in order]}, the same object on every call.
    Poco::JSON::Object::Ptr getParameters() override;

private:
    const AbstractAssetManager& assetManager;
    const std::vector<std::string> assets;
    std::mutex mutex;
    std::size_t position = 0;           // Protected by mutex.
    Poco::JSON::Object::Ptr parameters; // Protected by mutex.
};
