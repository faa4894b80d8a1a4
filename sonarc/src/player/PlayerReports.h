#pragma once

#include "Keywords.h"

#include <Poco/JSON/Object.h>

#include <functional>
#include <string>
#include <vector>

namespace vela {
class Playlist;
}
enum class ScheduleState : int;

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
        return ChangeOrigin::LOCAL_API;
    default:
        return "";
    }
}

/// What the player tells the outside. Called from the player's tick, on the
/// sources' threads, on the metadata logger's thread and where an action
/// runs, never under the player's own lock; a call may wait for the answer.
class PlayerReports {
public:
    virtual ~PlayerReports() = default;

    /// The current channel changed for `reason`; true when the report was
    /// delivered and accepted. Called from the player's tick.
    virtual bool channelChanged(const std::string& channelId, ChannelChangeReason reason) = 0;
    /// METADATA_CHANGED carrying `data`; true when an answer came, whatever
    /// its result. Called on a source's thread, and from the player's tick
    /// for a resend.
    virtual bool metadataChanged(const Poco::JSON::Object::Ptr& data) = 0;
    /// METADATA_REPORT carrying `data`; true when an answer came, whatever
    /// its result. Called on the metadata logger's thread.
    virtual bool metadataReport(const Poco::JSON::Object::Ptr& data) = 0;
    /// PARAMETER_CHANGED: `key` was set to `value` for `origin` ("ACTION").
    /// One-way, it never waits: an action calls it, on the trigger engine's
    /// thread or on the executor task of an EXECUTE_ACTIONS.
    virtual void parameterChanged(const std::string& key, const std::string& value, const std::string& origin) = 0;
    /// `callback` runs after every new connection, replacing the one before;
    /// it may run after the player has gone.
    virtual void setOnConnected(std::function<void()> callback) = 0;
};

/// Where the player puts its part of the device status once a second, on the
/// main thread, never under its own lock. The setters that return a bool say
/// whether the value changed; sendChangeReport must not wait for the portal.
class PlayerStatusReports {
public:
    virtual ~PlayerStatusReports() = default;

    virtual void setFailoverPlaylistContent(const vela::Playlist& playlist) = 0;
    virtual void setBufferLevel(double seconds) = 0;
    virtual void setBufferPercent(double percent) = 0;
    virtual void setScheduleStatus(ScheduleState state) = 0;
    virtual bool setMainStream(const std::string& url) = 0;
    virtual bool setFallbackStream(const std::string& url) = 0;
    virtual void setVolume(int percent, const std::string& changedTimestamp) = 0;
    virtual void setChannel(const std::string& id, const std::string& changedTimestamp) = 0;
    virtual bool setActiveStream(const std::string& url) = 0;
    virtual bool setActiveResource(const std::string& name) = 0;
    /// Reports the keys that changed.
    virtual void sendChangeReport(const std::vector<std::string>& keys) = 0;
};
