#pragma once

#include "player/PlayerReports.h"

class PortalApi;

/// The player's reports, sent to the portal as transactions.
class PortalReports : public PlayerReports {
public:
    /// `portal` outlives this object.
    explicit PortalReports(PortalApi& portal) : portal(portal) {}

    /// CHANNEL_CHANGED; true when the portal answered OK within 2 s.
    bool channelChanged(const std::string& channelId, ChannelChangeReason reason) override;

private:
    PortalApi& portal;
};
