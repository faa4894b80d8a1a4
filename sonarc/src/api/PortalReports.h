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
    /// Answered within 2 s.
    bool metadataChanged(const Poco::JSON::Object::Ptr& data) override;
    /// Answered within 5 s.
    bool metadataReport(const Poco::JSON::Object::Ptr& data) override;
    /// Sent one-way.
    void parameterChanged(const std::string& key, const std::string& value, const std::string& origin) override;
    void setOnConnected(std::function<void()> callback) override;

private:
    PortalApi& portal;
};
