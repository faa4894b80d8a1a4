#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>

class AbstractAssetManager;

/// A portal-defined group of asset ids that hands them out in turn.
class AssetBundle {
public:
    AssetBundle(std::string id, std::string type, std::uint32_t version)
        : id(std::move(id)),
          type(std::move(type)),
          version(version) {}
    virtual ~AssetBundle() = default;
    AssetBundle(const AssetBundle&) = delete;
    AssetBundle& operator=(const AssetBundle&) = delete;

    /// The id of the next asset to play; "" when none can be played.
    virtual std::string nextAsset() = 0;
    /// The type's parameters in their JSON form.
    virtual Poco::JSON::Object::Ptr getParameters() = 0;

    /// A bundle from its stored object {"id", "type", "version", "parameters"};
    /// throws the JSON library's exceptions and those of createAssetBundle.
    static std::shared_ptr<AssetBundle> fromJson(const Poco::JSON::Object::Ptr& object,
                                                 const AbstractAssetManager& assets);

    const std::string id;
    const std::string type;
    const std::uint32_t version;
};

/// Makes a bundle of `type`; only "ROTATION" is known, any other throws
/// vela::UnsupportedException. `assets` tells which assets may be played.
std::shared_ptr<AssetBundle> createAssetBundle(const std::string& id, const std::string& type, std::uint32_t version,
                                               const Poco::JSON::Object::Ptr& parameters,
                                               const AbstractAssetManager& assets);

/// "version" as the portal sends it, kept to its low 32 bits.
std::uint32_t bundleVersionOf(const Poco::JSON::Object::Ptr& object);
