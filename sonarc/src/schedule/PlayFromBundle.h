#pragma once

#include "Services.h"

#include "common/Action.h"

#include <map>
#include <optional>
#include <string>

/// "PLAY_FROM_BUNDLE": queues the next asset of a bundle's rotation.
class PlayFromBundle : public Action {
public:
    /// Throws vela::InvalidArgumentsException without "bundleId" or for a
    /// volume that is no whole number in 0..200.
    PlayFromBundle(const Services& services, const std::map<std::string, std::string>& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    /// A bundle or asset that cannot be found is logged and nothing played.
    /// Throws while the stores or the player do not exist.
    void execute() override;

    const std::string bundleId;
    /// The gain in percent; none: the asset's own volume.
    const std::optional<int> volume;

private:
    const Services services;
};
