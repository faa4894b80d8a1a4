// The device's operations that act on the board and the system: LEDs, GPIO
// outputs, the clock, service scripts, the wireless status tool, diagnostics,
// the firmware updater.
#include "platform/KorvelTavo9Device.h"

#include "common/ExceptionText.h"
#include "platform/ChildProcess.h"
#include "platform/DeviceLog.h"
#include "platform/Tavo9Updater.h"
#include "timings/Timings.h"

#include "Exception.h"
#include "JsonUtil.h"
#include "QuotedText.h"

#include <Poco/Format.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The sysfs files of one two-colour LED. Red is driven by brightness alone; green is driven by a
// kernel trigger, which blinks it or keeps it lit without further writes from here.
struct StatusLedFiles {
    const char* redBrightness;
    const char* greenTrigger;
    const char* greenBrightness;
};

const StatusLedFiles LED1 = {
    "/sys/class/leds/korvel:led1:red/brightness",
    "/sys/class/leds/korvel:led1:green/trigger",
    "/sys/class/leds/korvel:led1:green/brightness",
};

const StatusLedFiles LED2 = {
    "/sys/class/leds/korvel:led2:red/brightness",
    "/sys/class/leds/korvel:led2:green/trigger",
    "/sys/class/leds/korvel:led2:green/brightness",
};

const char* const GPIO_FIRST = "/sys/class/gpio/gpio17/value";
const char* const GPIO_SECOND = "/sys/class/gpio/gpio14/value";

const char* const TIMEZONE_SCRIPT = "/etc/init.d/timezone-handler";
const char* const WEB_SERVER_SCRIPT = "/etc/init.d/lighttpd";
const char* const WIFI_STATUS_TOOL = "korvel-wifi-status";
const char* const DIAGNOSTICS_SCRIPT = "/usr/local/sbin/collect-diagnostics.sh";
const char* const DIAGNOSTICS_ARCHIVE = "/lastlogs.tar.gz";

// The tool prints a small object; anything bigger is a fault, not a status.
constexpr std::size_t MAX_WIFI_STATUS_BYTES = 64 * 1024;
// A hanging tool must not hold its caller for ever.
constexpr std::chrono::seconds WIFI_STATUS_TIMEOUT{5};

const StatusLedFiles* statusLedOf(MachineModel model) {
    switch (model) {
    case KX1:
        return &LED1;
    case KX2:
    case KX3:
        return &LED2;
    }
    // A model outside the cases has no LED, and setStatusLed then does nothing.
    return nullptr;
}

std::vector<const char*> gpioOutputsOf(MachineModel model) {
    switch (model) {
    case KX1:
        return {GPIO_FIRST};
    case KX2:
        return {GPIO_FIRST, GPIO_SECOND};
    case KX3:
        break;
    }
    // KX3 gets an empty list, so the loop in setGpioOutputs writes nothing for it.
    return {};
}

bool exists(const std::string& file) {
    // Follows symbolic links, so a link whose target is missing counts as absent.
    return ::access(file.c_str(), F_OK) == 0;
}

} // namespace

void KorvelTavo9Device::setStatusLed(bool ok, bool connected) {
    const StatusLedFiles* led = statusLedOf(machineModel);
    if (!led) {
        return;
    }
    // The first call brings the LED to a known state, red off and green blinking, whatever was set
    // before. The flag has no lock and relies on that first call coming before any concurrent one.
    if (!ledInitialised) {
        platform.writeTextFile(led->redBrightness, "0");
        platform.writeTextFile(led->greenTrigger, "timer");
        ledInitialised = true;
    }
    if (!ok) {
        platform.writeTextFile(led->redBrightness, "255");
        // In the kernel's LED class, writing 0 to brightness also removes the trigger, so green
        // stops blinking. The trigger written by the next call with ok set brings it back.
        platform.writeTextFile(led->greenBrightness, "0");
        return;
    }
    if (machineModel != KX1) {
        platform.writeTextFile(led->redBrightness, "0");
    }
    // Steady green means connected, blinking green means running without a connection.
    platform.writeTextFile(led->greenTrigger, connected ? "default-on" : "timer");
}

void KorvelTavo9Device::setGpioOutputs(bool on) {
    for (const char* output : gpioOutputsOf(machineModel)) {
        platform.writeTextFile(output, on ? "1" : "0");
    }
}

bool KorvelTavo9Device::setSystemTime(std::uint64_t msSinceEpoch) {
    // The clock is set in whole seconds: 1700000000999 ms becomes 1700000000. The error comes back
    // as the return value, so errno is not read here.
    const int error = platform.setClock(msSinceEpoch / 1000);
    if (error != 0) {
        DEVICE_LOG_ERROR(Poco::format("Could not set time. errno=%d", error));
        return false;
    }
    return true;
}

bool KorvelTavo9Device::restartTimezoneHandler() {
    return runService(TIMEZONE_SCRIPT, "restart", timings::get(Timing::timezoneScriptTimeout),
                      "exception restarting tz handler. msg='%s'");
}

bool KorvelTavo9Device::restartWebServer(const std::string& action) {
    return runService(WEB_SERVER_SCRIPT, action, timings::get(Timing::webServerScriptTimeout),
                      "exception restarting webui. msg='%s'");
}

// The exit status is ignored, and a script that fails to start is logged but still gives true;
// only a timeout gives false. failureFormat must hold exactly one %s, which takes the quoted
// message.
bool KorvelTavo9Device::runService(const char* script, const std::string& action, std::chrono::milliseconds timeout,
                                   const char* failureFormat) {
    try {
        platform.run(script, {action}, timeout);
    } catch (const HelperTimeoutException& e) {
        DEVICE_LOG_ERROR(Poco::format(failureFormat, vela::quotedText(exceptionText(e))));
        return false;
    } catch (const std::exception& e) {
        DEVICE_LOG_ERROR(Poco::format(failureFormat, vela::quotedText(exceptionText(e))));
    }
    return true;
}

void KorvelTavo9Device::launch(const std::string& program, const std::vector<std::string>& args) {
    platform.launch(program, args);
}

// Never returns null: a failed run, a timeout or output that is not a JSON object ends in the
// empty object at the bottom. The tool's exit status is not looked at, only what it printed.
Poco::JSON::Object::Ptr KorvelTavo9Device::getWifiStatus(const std::string& interfaceName) {
    try {
        std::string output;
        platform.run(WIFI_STATUS_TOOL, {"--json", interfaceName}, output, MAX_WIFI_STATUS_BYTES, WIFI_STATUS_TIMEOUT);
        // Its readers use the object as it is: no JSON object reads as an empty one.
        if (Poco::JSON::Object::Ptr status = vela::jsonParse(output)) {
            return status;
        }
    } catch (const std::exception& e) {
        DEVICE_LOG_ERROR(Poco::format("exception fetchingwifi status. msg='%s'", vela::quotedText(exceptionText(e))));
    }
    return new Poco::JSON::Object;
}

std::string KorvelTavo9Device::collectDiagnostics() {
    // An archive left from an earlier run must never be sent as this one.
    const std::string archive = platform.path(DIAGNOSTICS_ARCHIVE);
    // ENOENT just means that no earlier archive was there. Any other failure stops here, because
    // the check after the run could then find the old file.
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
        throw vela::InputOutputException("cannot remove the old diagnostics archive '" + archive +
                                         "': " + std::strerror(errno));
    }
    // Exceptions from the run, a timeout among them, go on to the caller.
    const int status = platform.run(DIAGNOSTICS_SCRIPT, {}, timings::get(Timing::diagnosticsTimeout));
    if (!exists(archive)) {
        throw vela::InputOutputException("diagnostics archive was not created");
    }
    // The archive decides the outcome, not the status: a script that ended with 1 but left an
    // archive gives a warning and a usable path.
    if (status != 0) {
        DEVICE_LOG_WARNING(Poco::format("diagnostics script ended with status %d", status));
    }
    // The path already carries the root folder and must not go through platform.path() again.
    return archive;
}

std::unique_ptr<FwUpdater> KorvelTavo9Device::createFirmwareUpdater() {
    // Both folders already carry the root prefix as well; prefixing them again would double it.
    return std::make_unique<Tavo9Updater>(platform, getDataDir(), getRuntimeDir());
}
