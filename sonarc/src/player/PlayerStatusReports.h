#pragma once

#include <string>
#include <vector>

namespace vela {
class Playlist;
}
enum class ScheduleState : int;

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
