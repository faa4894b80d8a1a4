#pragma once

#include <Poco/DateTime.h>

#include <functional>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
}
class Device;

/// Whether the device plays: ACTIVE (audible, GPIO outputs on) or INACTIVE.
enum class ScheduleState : int {
    ACTIVE = 0,
    INACTIVE = 1,
};

/// "ACTIVE" or "INACTIVE".
const char* scheduleStateName(ScheduleState state);

/// The weekly schedule of quarter hours that keeps the device active or
/// inactive: 672 characters '0' or '1', one per quarter hour of the week in
/// local time from Sunday 00:00; empty means always active, anything else
/// malformed always inactive. Kept in UCI, evaluated once a second by update()
/// on the main thread; setSchedule() comes from the portal's thread.
///
/// One mutex guards the schedule and the state; the mute and GPIO functions
/// are called without it. A second one serialises whole setSchedule() calls,
/// so that UCI ends with the schedule set last.
class ActivationSchedule {
public:
    using MuteFunction = std::function<void(bool mute)>;
    using GpioFunction = std::function<void(bool on)>;
    /// The local time: the system time with the time zone's offset applied.
    using LocalClock = std::function<Poco::DateTime()>;

    /// Reads the schedule from UCI through `device`, which outlives this.
    ActivationSchedule(Device& device, MuteFunction mute, GpioFunction gpio, LocalClock clock = systemLocalTime);
    virtual ~ActivationSchedule();
    ActivationSchedule(const ActivationSchedule&) = delete;
    ActivationSchedule& operator=(const ActivationSchedule&) = delete;

    /// Takes `schedule` from the next update() on and stores it in UCI; the
    /// same schedule again does nothing, unless storing it failed before.
    /// Throws vela::InputOutputException when UCI refused it.
    void setSchedule(const std::string& schedule);
    /// Applies the current state when it changed, and always the first time.
    void update();
    /// The state last applied.
    ScheduleState getState() const;

    static Poco::DateTime systemLocalTime();

private:
    /// Both: caller holds `mutex`.
    void validate();
    ScheduleState computeState();

    Poco::Logger& logger;
    Device& device;
    const MuteFunction mute;
    const GpioFunction gpio;
    const LocalClock clock;

    mutable std::mutex mutex;
    std::string schedule;                          // Protected by mutex
    bool alwaysActive = false;                     // Protected by mutex
    bool alwaysInactive = false;                   // Protected by mutex
    bool forceUpdate = true;                       // Protected by mutex
    ScheduleState state = ScheduleState::INACTIVE; // Protected by mutex

    std::mutex setMutex;
    bool stored = true; // Protected by setMutex
};
