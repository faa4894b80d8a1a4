#pragma once

#include "platform/SharedText.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>

class FwUpdater;

/// The board model; selects the LED and GPIO wiring and the model name.
enum MachineModel : int {
    KX1 = 1,
    KX2 = 2,
    KX3 = 3,
};

/// The application's only access to the board: fixed paths, network identity,
/// system version, machine model, UCI options, LEDs, GPIO outputs, the clock and
/// the system's commands. One instance lives from the start of main to its end.
///
/// With SONARC_ROOT=<R> in the environment every fixed path is <R> followed by
/// the device path, UCI lives in <R>/etc/config and <R>/tmp/.uci, programs are
/// found only under <R>, the clock is never set, and each effect is appended to
/// <R>/platform-calls.log. SONARC_NET_IF names the interface read instead of
/// eth0. Nothing here logs or takes a logger before the root logger exists:
/// until then its messages go to standard error.
///
/// Every text comes back as a copy. No operation takes a lock but the MAC
/// cache's and apiKey's own; model and paths are set before other threads start.
class Device {
public:
    virtual ~Device();

    /// The system version file's content at construction, trimmed; "" when unreadable.
    virtual std::string getSystemVersion() const = 0;
    /// The log folder, with a trailing slash.
    virtual std::string getLogDir() const = 0;
    virtual std::string getClientCertificatePath() const = 0;
    virtual std::string getClientKeyPath() const = 0;
    /// "xx:xx:xx:xx:xx:xx" of the network interface, looked up once and cached.
    /// Throws the network library's exception when the interface does not exist.
    virtual std::string getMacAddress() = 0;
    /// The interface's first address as text, "" when it has none; looked up on
    /// every call. Throws when the interface does not exist.
    virtual std::string getIpAddress() const = 0;

    /// Sets the dotted UCI option and saves it, committing when `commit`.
    virtual bool setConfigValue(const std::string& key, const std::string& value, bool commit) = 0;
    /// Whether the option exists; its value goes to `*value` when `value` is not
    /// null. A missing option leaves `*value` as it was.
    virtual bool getConfigValue(const std::string& key, std::string* value) const = 0;
    /// Empties the section (deleted and made again), committing when `commit`.
    virtual bool clearConfigSection(const std::string& section, bool commit) = 0;
    /// The portal's websocket URL from UCI, "" when absent.
    virtual std::string getPortalUrl() const = 0;
    /// The priority stream URL from UCI, "" when absent.
    virtual std::string getPriorityUrl() const = 0;
    /// Fills `url` and `audioFormat` from UCI where present; true only when
    /// forwarding is enabled with exactly "true".
    virtual bool getRtpOutConfig(std::string& url, std::string& audioFormat) const = 0;

    /// Seconds since boot, -1 when unknown.
    virtual int getUptime() const = 0;
    /// Whole seconds since this object was made.
    virtual std::int64_t getRunningTime() const = 0;
    /// The CPU temperature in degrees Celsius, 0.0 when unreadable.
    virtual double getTemperature() const = 0;
    virtual std::string getLocalTracksDir() const = 0;
    virtual std::string getDataDir() const = 0;

    /// Drives the model's GPIO outputs high (`on`) or low.
    virtual void setGpioOutputs(bool on) = 0;
    /// Sets the real-time clock to the whole seconds of `msSinceEpoch`; false
    /// (logged) when the system refuses.
    virtual bool setSystemTime(std::uint64_t msSinceEpoch) = 0;
    /// Shows the status on the bi-colour LED: red when not `ok`, green steady
    /// when `connected`, green blinking when not. The first call sets the LED's
    /// initial state first.
    virtual void setStatusLed(bool ok, bool connected) = 0;
    /// Restarts the time zone service and waits for it, at most its time-out
    /// (timezone.scriptTimeout); failures are logged. False when it was
    /// killed at its time-out.
    virtual bool restartTimezoneHandler() = 0;
    /// Runs the web server's service script with `action` ("start", "stop")
    /// and waits for it, at most its time-out (webServer.scriptTimeout);
    /// failures are logged. False when it was killed at its time-out.
    virtual bool restartWebServer(const std::string& action) = 0;
    /// Starts a system command (a device path, or a bare name) without waiting
    /// for it. Throws vela::InputOutputException when it cannot be started.
    virtual void launch(const std::string& program, const std::vector<std::string>& args) = 0;
    /// The wireless status tool's JSON object for `interfaceName`; an empty
    /// object (never null) when the tool fails, prints no JSON object, or still
    /// runs after 5 s (it is then killed).
    virtual Poco::JSON::Object::Ptr getWifiStatus(const std::string& interfaceName) = 0;
    /// Runs the diagnostics script and returns the path of the archive it made.
    /// Throws when the script cannot start, still runs at its time-out
    /// (diagnostics.timeout; it is then killed) or leaves no archive.
    virtual std::string collectDiagnostics() = 0;
    /// The board's firmware updater on the data and runtime folders; made once, by main.
    virtual std::unique_ptr<FwUpdater> createFirmwareUpdater() = 0;
    /// The runtime folder (per boot): the log-control files, the updater's stamp.
    virtual std::string getRuntimeDir() const = 0;
    /// "KX1", "KX2", "KX3", or "" for any other model.
    virtual std::string getMachineModelName() const = 0;

    /// The portal API key: set from the ANNOUNCE reply, cleared on disconnection.
    SharedText apiKey;
    /// Set by main from the command line before the first setStatusLed.
    MachineModel machineModel = KX1;

protected:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
};

/// Makes the one device of this process (a KorvelTavo9Device). Logs nothing.
/// Throws when the runtime folder cannot be made.
std::unique_ptr<Device> createDevice();
