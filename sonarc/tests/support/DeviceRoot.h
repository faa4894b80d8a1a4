#pragma once

#include "TestDirectory.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonarc::test {

/// A device's file tree in a fresh 0755 folder, for SONARC_ROOT: the folders
/// sonarc expects, VERSION "6.2.1\n", plain LED, GPIO and thermal ("45123")
/// files, a properties file (INFORMATION, 1024 KB, 3 rotations, ALSA "null" at
/// 48000 Hz, a free port for the local API), the UCI packages "application", "proxy_config",
/// "sonarc", "httpd" (web interface on), "timezone" ("UTC") and "chime_ip" (off) as text,
/// and stand-ins for /etc/init.d/lighttpd and /etc/init.d/timezone-handler.
/// <R>/tmp exists; <R>/tmp/.uci and <R>/tmp/sonarc do not.
///
/// Paths given as "device paths" ("/etc/init.d/lighttpd") are taken under the root.
class DeviceRoot {
public:
    /// What the wireless status stand-in prints.
    enum class WifiOutput {
        JSON,    // a small JSON object naming the interface it was asked about
        GARBAGE, // text that is no JSON
        HUGE,    // a valid JSON object of more than 100 KiB
        SLEEP,   // nothing: it sleeps 30 s
        FILE,    // what <R>/wifi-status.json holds when it runs (nothing without it)
    };

    DeviceRoot();

    const std::string& path() const { return dir.path(); }
    /// path() followed by the device path.
    std::string file(const std::string& devicePath) const;
    /// "SONARC_ROOT=<R>", for a child started through /usr/bin/env.
    std::string rootVariable() const;
    /// The properties file, <R>/etc/sonarc.properties.
    std::string propertiesFile() const;

    /// Writes a file (making its folders); `mode` as given.
    void writeFile(const std::string& devicePath, const std::string& content, unsigned mode = 0644) const;
    /// "" when missing.
    std::string readFile(const std::string& devicePath) const;
    bool exists(const std::string& devicePath) const;
    void remove(const std::string& devicePath) const;

    /// The port the properties file gives the local API.
    std::uint16_t localApiPort() const;
    /// Changes one key of the properties file (nullopt removes it) and rewrites it.
    void setProperty(const std::string& key, const std::optional<std::string>& value);
    /// Replaces a UCI package's file, <R>/etc/config/<name>.
    void writeUciPackage(const std::string& name, const std::string& text) const;
    /// The first quoted value of `option` in that file; "" when there is none.
    std::string uciOption(const std::string& name, const std::string& option) const;

    /// Lines of <R>/platform-calls.log, without their line feeds.
    std::vector<std::string> calls() const;
    void clearCalls() const;

    /// Installs an executable stand-in at `devicePath` that records its run
    /// (see runs()) and exits with `exitStatus`.
    void installStandIn(const std::string& devicePath, int exitStatus = 0) const;
    /// The wireless status tool, at <R>/usr/bin/korvel-wifi-status.
    void installWifiTool(WifiOutput output, int exitStatus = 0) const;
    /// The diagnostics script; it makes <R>/lastlogs.tar.gz only when `makesArchive`,
    /// and last writes the time it ends (seconds since the epoch) into <R>/diagnostics.ended.
    void installDiagnostics(bool makesArchive, int exitStatus = 0) const;
    /// The update client, at <R>/usr/bin/pervo-update-client: it prints
    /// "installing <file>" on its standard output, appends the
    /// sha256 of the file after "-f" to <R>/update-client.log, sleeps the
    /// seconds written in <R>/update-client.sleep and exits with the status
    /// written in <R>/update-client.exit (both optional; 0 by default).
    void installUpdateClient() const;
    /// A stand-in at `devicePath` that records its run, starts a child that
    /// sleeps, writes its own pid and the child's into <R>/hung.pids and waits
    /// for ever.
    void installHangingScript(const std::string& devicePath) const;
    /// A service stand-in at `devicePath` that records its run, prints
    /// `printed` (when not empty) on its standard output, sleeps the seconds
    /// given for its first argument (none for another) and then appends its
    /// run's line to <R>/service-effects.log (see effects()).
    void installSlowService(const std::string& devicePath, const std::map<std::string, double>& secondsByAction,
                            const std::string& printed = "") const;
    /// One line per slow service run that ended, in the order they ended, as runs() has them.
    std::vector<std::string> effects() const;
    /// The pids in <R>/hung.pids; none before a hanging script started.
    std::vector<int> hungPids() const;
    /// One line per stand-in run: its device path, then " [arg]" for each argument.
    std::vector<std::string> runs() const;

private:
    void writeProperties() const;
    void installScript(const std::string& devicePath, const std::string& body, int exitStatus) const;

    vela::test::TestDirectory dir;
    std::map<std::string, std::string> properties;
};

/// Points this process at a device root while it lives (SONARC_ROOT, and
/// SONARC_NET_IF when `netInterface` is not empty); the old values come back after.
class UseDeviceRoot {
public:
    explicit UseDeviceRoot(const DeviceRoot& root, const std::string& netInterface = "lo");
    ~UseDeviceRoot();
    UseDeviceRoot(const UseDeviceRoot&) = delete;
    UseDeviceRoot& operator=(const UseDeviceRoot&) = delete;

private:
    std::optional<std::string> oldRoot;
    std::optional<std::string> oldInterface;
};

} // namespace sonarc::test
