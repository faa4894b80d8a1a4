#pragma once

#include <string>

/// Why the current channel changed.
using ChannelChangeReason = int;
/// A portal command: nothing is reported.
constexpr ChannelChangeReason kChannelChangeByPortal = 0;
constexpr ChannelChangeReason kChannelChangeByAction = 1;
constexpr ChannelChangeReason kChannelChangeByLocalApi = 2;

/// The reason's word in a CHANNEL_CHANGED report; "" (no word) for a portal
/// command and for any unknown value.
inline std::string channelChangeReasonWord(ChannelChangeReason reason) {
    switch (reason) {
    case kChannelChangeByAction:
        return "ACTION_EXECUTED";
    case kChannelChangeByLocalApi:
        return "LOCAL_API";
    default:
        return "";
    }
}

/// What the player tells the outside. The player calls it from its tick,
/// never under its own lock; a call may wait for the answer.
class PlayerReports {
public:
    virtual ~PlayerReports() = default;

    /// The current channel changed for `reason`; true when the report was
    /// delivered and accepted.
    virtual bool channelChanged(const std::string& channelId, ChannelChangeReason reason) = 0;
};
