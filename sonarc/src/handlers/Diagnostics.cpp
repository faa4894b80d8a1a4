// GET_LOGS: the diagnostics archive, collected and uploaded to the portal.
#include "handlers/ApiHandlers.h"

#include "common/ExceptionText.h"
#include "timings/Timings.h"
#include "platform/Device.h"

#include "HttpMethod.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

const char* const UPLOAD_PATH = "/api/v2/device/log";
const char* const ARCHIVE_TYPE = "application/gzip";
// The script's files settle before they are sent.

// Set while an upload is queued or running: a second run would delete or
// rewrite the archive the first one sends.
std::atomic<bool> g_uploadPending{false};

void upload(Device& device, const std::string& archive) {
    Poco::Logger& log = Poco::Logger::get("main");
    std::string address;
    try {
        address = diagnosticsUploadUrl(device.getPortalUrl());
    } catch (const Poco::Exception&) {
        poco_error_f1(log, "failed uploading diagnostics to '%s'",
                      vela::quotedText(device.getPortalUrl() + UPLOAD_PATH));
        return;
    }
    std::ifstream body(archive, std::ios::binary);
    const std::uintmax_t size = std::filesystem::file_size(archive);
    const std::map<std::string, std::string> headers = {
        {"X-Sonarc-ApiKey", device.apiKey.get()},
        {"X-Sonarc-MacAddress", device.getMacAddress()},
    };
    const vela::ReturnCode result =
        vela::HttpMethod::put(Poco::URI(address), ARCHIVE_TYPE, body, static_cast<unsigned>(size), headers);
    if (result.ok) {
        poco_information_f1(log, "diagnostics uploaded to '%s'", vela::quotedText(address));
    } else {
        poco_error_f1(log, "failed uploading diagnostics to '%s'", vela::quotedText(address));
    }
}

} // namespace

std::string diagnosticsUploadUrl(const std::string& portalUrl) {
    const Poco::URI portal(portalUrl);
    Poco::URI address;
    address.setScheme(portal.getScheme() == "ws" ? "http" : "https");
    address.setHost(portal.getHost());
    address.setPort(portal.getPort());
    address.setPath(UPLOAD_PATH);
    return address.toString();
}

void uploadDiagnostics(Device& device) {
    try {
        const std::string archive = device.collectDiagnostics();
        if (archive.empty()) {
            return;
        }
        std::this_thread::sleep_for(timings::get(Timing::diagnosticsUploadDelay));
        upload(device, archive);
    } catch (const std::exception& e) {
        poco_error_f1(Poco::Logger::get("main"), "failed collecting diagnostics: %s",
                      vela::quotedText(exceptionText(e)));
    }
}

ApiAnswer handleGetLogs(const Services& services, const ApiRequest& request) {
    if (g_uploadPending.exchange(true)) {
        poco_information(Poco::Logger::get("main"), "diagnostics upload already in progress");
    } else {
        Device& device = services.device();
        try {
            services.executor().enqueue(
                [&device] {
                    uploadDiagnostics(device);
                    g_uploadPending = false;
                },
                "diagnostics");
        } catch (const std::exception&) {
            g_uploadPending = false;
        }
    }
    return std::make_shared<ApiResponseBuilder>(request, ApiResult::OK, "");
}
