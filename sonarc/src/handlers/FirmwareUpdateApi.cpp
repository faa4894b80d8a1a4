// SET_FIRMWARE: the portal names the firmware the device should run.
#include "handlers/ApiHandlers.h"

#include "common/ExceptionText.h"
#include "common/FwUpdater.h"
#include "common/ScalarText.h"
#include "platform/Device.h"

#include "Exception.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"
#include "UrlText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <mutex>

namespace {

// The last announcement, to recognise a repeated one. Only the websocket
// thread touches them.
std::string g_announcedVersion;
std::string g_announcedUrl;

// The tasks run on several workers, in any order: only the latest
// announcement's task hands its URL to the updater.
std::mutex g_handOverMutex;
std::uint64_t g_latestTask = 0; // Protected by g_handOverMutex.

std::uint64_t nextTask() {
    std::lock_guard<std::mutex> lock(g_handOverMutex);
    return ++g_latestTask;
}

/// Sets the updater's URL unless a later announcement was queued meanwhile.
bool handOver(FwUpdater& updater, std::uint64_t task, const std::string& url) {
    std::lock_guard<std::mutex> lock(g_handOverMutex);
    if (task != g_latestTask) {
        return false;
    }
    updater.setUrl(url);
    return true;
}

} // namespace

void queueFirmwareCheck(const Services& services, const std::string& url) {
    FwUpdater& updater = services.firmwareUpdater();
    services.executor().enqueue(
        [&updater, url, task = nextTask()] {
            if (handOver(updater, task, url)) {
                updater.checkForUpdate();
            }
        },
        "firmware-check");
}

vela::ReturnCode setFirmware(const Services& services, const Poco::JSON::Object::Ptr& data) {
    if (data.isNull() || !data->has("firmware")) {
        return vela::ReturnCode::E_UNSUPPORTED;
    }
    const Poco::JSON::Object::Ptr firmware = data->getObject("firmware");
    if (firmware.isNull()) {
        throw Poco::BadCastException("firmware is not an object");
    }
    if (!firmware->has("version") || !firmware->has("imageUrl")) {
        return vela::ReturnCode::E_UNSUPPORTED;
    }
    const std::string version = scalarText(firmware->get("version"));
    const std::string url = scalarText(firmware->get("imageUrl"));
    if (vela::hasControlCharacter(url)) {
        poco_warning(Poco::Logger::get("api"), "SET_FIRMWARE refused: control character in imageUrl");
        return vela::ReturnCode::E_BADVAL;
    }
    if (version == g_announcedVersion && url == g_announcedUrl) {
        return vela::ReturnCode::OK;
    }
    poco_information_f4(Poco::Logger::get("api"),
                        "firmware field changed:\nversion : from '%s' to '%s'\nurl     : from '%s' to '%s'",
                        vela::quotedText(g_announcedVersion), vela::quotedText(version),
                        vela::quotedText(g_announcedUrl), vela::quotedText(url));
    if (version != services.device().getSystemVersion()) {
        queueFirmwareCheck(services, url);
    }
    // Remembered once the work is queued: a refused one is taken again when repeated.
    g_announcedVersion = version;
    g_announcedUrl = url;
    return vela::ReturnCode::OK;
}

ApiAnswer handleSetFirmware(const Services& services, const ApiRequest& request) {
    vela::ReturnCode result = vela::ReturnCode::E_UNSUPPORTED;
    try {
        result = setFirmware(services, request->getData());
    } catch (const Poco::Exception& e) {
        poco_warning_f1(Poco::Logger::get("api"), "invalid SET_FIRMWARE data: %s", vela::quotedText(exceptionText(e)));
    } catch (const std::exception& e) {
        poco_warning_f1(Poco::Logger::get("api"), "invalid SET_FIRMWARE data: %s", vela::quotedText(exceptionText(e)));
    }
    return std::make_shared<ApiResponseBuilder>(request, result.ok ? ApiResult::OK : ApiResult::ERROR, "");
}
