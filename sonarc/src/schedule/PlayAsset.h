#pragma once

#include "Services.h"

#include "common/Action.h"

#include <map>
#include <optional>
#include <string>

/// "PLAY_ASSET": queues one downloaded asset on the player's event source.
class PlayAsset : public Action {
public:
    /// Throws std::out_of_range without "assetId", std::runtime_error for a
    /// volume that is no whole number in 0..200 or a force other than "ON" or
    /// "OFF".
    PlayAsset(const Services& services, const std::map<std::string, std::string>& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    /// An asset the list does not hold, or holds disabled without force, is
    /// logged and not played. Throws while the store or the player does not exist.
    void execute() override;

    const std::string assetId;
    /// The gain in percent; none: the asset's own volume.
    const std::optional<int> volume;
    /// Plays the asset even when the list holds it disabled.
    const bool force;

private:
    const Services services;
};
