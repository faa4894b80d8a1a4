#pragma once

#include "platform/Device.h"
#include "platform/Platform.h"

#include <chrono>
#include <mutex>
#include <string>

/// The device on the Korvel Tavo9 board (models KX1, KX2, KX3).
class KorvelTavo9Device : public Device {
public:
    /// The board from the environment: SONARC_ROOT for the root folder,
    /// SONARC_NET_IF for the network interface (default eth0). Logs nothing.
    /// Throws std::filesystem::filesystem_error when the runtime folder cannot be made.
    KorvelTavo9Device();
    KorvelTavo9Device(Platform platform, std::string networkInterface);
    ~KorvelTavo9Device() override;

    std::string getSystemVersion() const override;
    std::string getLogDir() const override;
    std::string getClientCertificatePath() const override;
    std::string getClientKeyPath() const override;
    std::string getMacAddress() override;
    std::string getIpAddress() const override;
    bool setConfigValue(const std::string& key, const std::string& value, bool commit) override;
    bool getConfigValue(const std::string& key, std::string* value) const override;
    bool clearConfigSection(const std::string& section, bool commit) override;
    std::string getPortalUrl() const override;
    std::string getPriorityUrl() const override;
    bool getRtpOutConfig(std::string& url, std::string& audioFormat) const override;
    int getUptime() const override;
    std::int64_t getRunningTime() const override;
    double getTemperature() const override;
    std::string getLocalTracksDir() const override;
    std::string getDataDir() const override;
    void setGpioOutputs(bool on) override;
    bool setSystemTime(std::uint64_t msSinceEpoch) override;
    void setStatusLed(bool ok, bool connected) override;
    bool restartTimezoneHandler() override;
    bool restartWebServer(const std::string& action) override;
    void launch(const std::string& program, const std::vector<std::string>& args) override;
    Poco::JSON::Object::Ptr getWifiStatus(const std::string& interfaceName) override;
    std::string collectDiagnostics() override;
    std::unique_ptr<FwUpdater> createFirmwareUpdater() override;
    std::string getRuntimeDir() const override;
    std::string getMachineModelName() const override;

private:
    /// Runs a service script with `action`; failures logged with
    /// `failureFormat`. False when it was killed at `timeout`.
    bool runService(const char* script, const std::string& action, std::chrono::milliseconds timeout,
                    const char* failureFormat);

    const Platform platform;
    const std::string networkInterface;
    std::mutex macMutex;
    std::string macCache; // Protected by macMutex; filled once.
    std::string systemVersion;
    // Written by main's first call, before any other caller exists.
    bool ledInitialised = false;
    std::chrono::steady_clock::time_point startTime;
};
