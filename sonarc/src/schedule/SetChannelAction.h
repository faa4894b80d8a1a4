#pragma once

#include "Services.h"

#include "common/Action.h"

#include <map>
#include <string>

/// "SET_CHANNEL": makes a channel of the channel list the current one.
class SetChannelAction : public Action {
public:
    /// Throws std::out_of_range without "channelId".
    SetChannelAction(const Services& services, const std::map<std::string, std::string>& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    /// An id the list does not hold changes nothing (logged). Throws while
    /// the list or the player does not exist.
    void execute() override;

    const std::string channelId;

private:
    const Services services;
};
