#pragma once

#include "common/FwUpdater.h"
#include "platform/Platform.h"

/// The updater of the Tavo9 board: the board's update client installs an
/// image, "reboot" restarts the board; both through the device's platform.
class Tavo9Updater : public FwUpdater {
public:
    Tavo9Updater(Platform platform, const std::string& dataDir, const std::string& runtimeDir,
                 UpdaterEnvironment environment = UpdaterEnvironment::system());
    ~Tavo9Updater() override;

    /// Launches "reboot". Throws vela::InputOutputException when it cannot start.
    void reboot() override;
    /// Runs the update client with "-f" and the path and waits for it without a
    /// time limit (a flasher must not be killed): true for exit status 0.
    /// Throws vela::InputOutputException when it cannot start.
    bool installUpdate(const std::string& path) override;

private:
    const Platform platform;
};
