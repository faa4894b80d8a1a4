#pragma once

#include <string>

/// Why the current channel changed: 0 a portal command (no report), 1 an
/// action ("ACTION_EXECUTED"), 2 the local HTTP API ("LOCAL_API").
using ChannelChangeReason = int;

/// What the player tells the outside. The player calls it from its tick,
/// never under its own lock; a call may wait for the answer.
class PlayerReports {
public:
    virtual ~PlayerReports() = default;

    /// The current channel changed for `reason`; true when the report was
    /// delivered and accepted.
    virtual bool channelChanged(const std::string& channelId, ChannelChangeReason reason) = 0;
};
