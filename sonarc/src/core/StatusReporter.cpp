/*
 * Gathers the device's status values under one mutex and sends selections of them to the portal as
 * JSON reports. update() refreshes the values and queues a change report when the chime or time
 * zone setting changed; sendReport() queues one of the fixed kinds. Queued jobs run one after
 * another on a shared executor, so portal requests and Wi-Fi queries do not hold up the caller,
 * while sendConnectReport() works on the calling thread. A report takes the values stored when it
 * is built, not when it was queued. stop() drops the waiting jobs and waits for the running one.
 */
#include "core/StatusReporter.h"

#include "api/ApiMessage.h"
#include "api/DeviceRequests.h"
#include "api/PortalApi.h"
#include "common/ExceptionText.h"
#include "common/SharedExecutor.h"
#include "common/Storage.h"
#include "timings/Timings.h"
#include "platform/Device.h"

#include "Exception.h"
#include "Playlist.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Format.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr const char* kExecutorName = "status-report";
constexpr int kReportTimeoutMs = 2000;
constexpr const char* kWifiInterface = "wlan0";

// These three keys are handled apart in buildReport: the uptime is stored as a long, the other two
// live in members of their own. The remaining keys are text in the values map.
constexpr const char* kUpTime = "upTime";
constexpr const char* kWifiStatus = "wifiStatus";
constexpr const char* kFailoverContent = "failoverPlaylistContent";

/// Each kind's text and keys, in the order they are copied.
struct ReportKind {
    const char* name;
    std::vector<const char*> keys;
};

// Indexed by StatusReportType, so the order of the entries is the meaning of the numbers: 0 is
// onConnect, 3 is 1hour. A further kind also needs the range checks in sendReport and
// sendReportAndWait widened.
const ReportKind kReportKinds[] = {
    {"onConnect", {"upTime",           "timeZone",
                   "firmwareVersion",  "portalUrl",
                   "chimeIP",          "ipAddress",
                   "localTime",        "macAddress",
                   "systemTime",       "priorityStream",
                   "mainStream",       "fallbackStream",
                   "activeResource",   "webSocketReconnect",
                   "bufferLevel",      "bufferPercent",
                   "scheduleStatus",   "storageInUse",
                   "storageAvailable", "activeStream",
                   "channelId",        "channelChangedTimestamp",
                   "volume",           "volumeChangedTimestamp",
                   "wifiStatus"}},
    {"1min",
     {"webSocketReconnect", "bufferLevel", "bufferPercent", "scheduleStatus", "wifiStatus", "failoverPlaylistContent"}},
    {"10min", {"storageInUse", "storageAvailable"}},
    {"1hour", {"localTime", "systemTime"}},
};

std::atomic<StatusReporter*> instance{nullptr};

StatusReporter::StorageSpace queryFileSystem(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        throw vela::InputOutputException(std::strerror(errno));
    }
    // f_frsize is 32 bits on the board: multiply in 64.
    const std::uint64_t unit = info.f_frsize;
    StatusReporter::StorageSpace space;
    space.capacity = unit * info.f_blocks;
    // f_bfree includes the blocks reserved for root, f_bavail does not. refreshStorage takes the
    // space in use from the first and the space left from the second.
    space.free = unit * info.f_bfree;
    space.available = unit * info.f_bavail;
    return space;
}

// 3.14159 becomes "3.1". As setValue compares texts, movements too small to show in the first
// decimal are not logged as changes.
std::string oneDecimal(double value) {
    return Poco::format("%.1f", value);
}

} // namespace

StatusReporter::StatusReporter(PortalApi* portal, Device& device)
    : logger(Poco::Logger::get("status_reporter")),
      device(device),
      portal(portal),
      storageQuery(queryFileSystem) {}

StatusReporter::~StatusReporter() {
    // A queued drain holds a bare pointer to this object, so it has to be finished before the
    // members go.
    stop();
}

StatusReporter* StatusReporter::create(PortalApi* portal, Device& device) {
    auto reporter = std::make_unique<StatusReporter>(portal, device);
    StatusReporter* expected = nullptr;
    // The exchange lets one of two simultaneous callers win. The other throws, and its unique_ptr
    // frees the reporter it had built; the winner's is released and lives on after the call.
    if (!instance.compare_exchange_strong(expected, reporter.get())) {
        throw vela::InvalidStateException("the status reporter exists already");
    }
    return reporter.release();
}

StatusReporter* StatusReporter::getInstance() {
    return instance.load();
}

// Stores a text and tells whether it differs from the stored one. The first value for a key counts
// as a change, which is why the first refresh after start-up reports the chime and time zone
// settings.
bool StatusReporter::setValue(const std::string& key, const std::string& text, bool atInfo, const char* suffix) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = values.find(key);
        // The order of the tests matters: a missing key has no value to look at, and RefAnyCast
        // throws when the value is not a string.
        changed = found == values.end() || found->second.type() != typeid(std::string) ||
                  Poco::RefAnyCast<std::string>(found->second) != text;
        values[key] = text;
    }
    // Logged after the lock is released, so a slow log does not hold up other threads that need
    // the values.
    if (changed) {
        const std::string suffixPart = suffix == nullptr ? "" : std::string(" (") + suffix + ")";
        const std::string line = Poco::format("status var '%s'%s is now '%s'", key, suffixPart, vela::quotedText(text));
        if (atInfo) {
            poco_information(logger, line);
        } else {
            poco_debug(logger, line);
        }
    }
    return changed;
}

void StatusReporter::setFirmwareVersion(const std::string& version) {
    setValue("firmwareVersion", version, true);
}

void StatusReporter::setPortalUrl(const std::string& url) {
    setValue("portalUrl", url, false);
}

void StatusReporter::setMacAddress(const std::string& mac) {
    setValue("macAddress", mac, true);
}

void StatusReporter::setPriorityStream(const std::string& url) {
    setValue("priorityStream", url, true);
}

void StatusReporter::setIpAddress(const std::string& address) {
    setValue("ipAddress", address, true);
}

void StatusReporter::setLocalTime(const std::string& time) {
    setValue("localTime", time, false);
}

void StatusReporter::setSystemTime(const std::string& time) {
    setValue("systemTime", time, false);
}

bool StatusReporter::setTimeZone(const std::string& zone) {
    return setValue("timeZone", zone, true);
}

bool StatusReporter::setMainStream(const std::string& url) {
    return setValue("mainStream", url, true);
}

bool StatusReporter::setFallbackStream(const std::string& url) {
    return setValue("fallbackStream", url, true);
}

bool StatusReporter::setActiveStream(const std::string& url) {
    return setValue("activeStream", url, false);
}

bool StatusReporter::setActiveResource(const std::string& name) {
    return setValue("activeResource", name, true);
}

bool StatusReporter::setChimeIP(bool enabled) {
    return setValue("chimeIP", enabled ? "true" : "false", false);
}

void StatusReporter::setScheduleStatus(ScheduleState state) {
    // 0 is ACTIVE.
    setValue("scheduleStatus", static_cast<int>(state) == 0 ? "Active" : "Inactive", true);
}

void StatusReporter::setTemperature(double celsius) {
    setValue("Temperature", oneDecimal(celsius), false);
}

void StatusReporter::setBufferLevel(double seconds) {
    setValue("bufferLevel", oneDecimal(seconds), false);
}

void StatusReporter::setBufferPercent(double percent) {
    setValue("bufferPercent", oneDecimal(percent), false);
}

void StatusReporter::setWebSocketReconnect(int count) {
    setValue("webSocketReconnect", std::to_string(count), true, "(24h)");
}

void StatusReporter::setStorage(std::uint64_t inUse, std::uint64_t available) {
    setValue("storageInUse", std::to_string(inUse), false);
    setValue("storageAvailable", std::to_string(available), false);
}

void StatusReporter::setChannel(const std::string& id, const std::string& changedTimestamp) {
    setValue("channelId", id, false);
    setValue("channelChangedTimestamp", changedTimestamp, false);
}

void StatusReporter::setVolume(int percent, const std::string& changedTimestamp) {
    setValue("volume", std::to_string(static_cast<unsigned>(percent)), false);
    setValue("volumeChangedTimestamp", changedTimestamp, false);
}

void StatusReporter::setUpTime(long seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Stored as exactly a long, because buildReport casts it back with AnyCast<long>, which
        // accepts no other integer type. The report thus carries a JSON number where the text keys
        // carry strings.
        values[kUpTime] = seconds;
    }
    poco_debug_f1(logger, "uptime: %ld secs.", seconds);
}

void StatusReporter::setWifiStatus(const Poco::JSON::Object::Ptr& status) {
    std::lock_guard<std::mutex> lock(mutex);
    // The pointer is replaced and the old object left as it is: a report being sent outside the
    // lock may still refer to it.
    wifiStatus = status;
}

void StatusReporter::setFailoverPlaylistContent(const vela::Playlist& playlist) {
    // Called every second with a list that rarely changes: the names of the
    // files present are compared with the last ones, and the array, some
    // hundred bytes a name, is built again only when they differ. Outside
    // the lock: a long list of files takes its time.
    std::string names;
    // failoverContentNames and failoverContentSet are used without the lock, so two threads must
    // not make this call at the same time.
    names.reserve(failoverContentNames.size());
    playlist.forEach([&](const Poco::URI& entry) {
        // An entry without a path or whose file is missing is left out. The base name drops folder
        // and extension: /music/song.mp3 is listed as "song".
        const std::string& path = entry.getPath();
        if (!path.empty() && ::access(path.c_str(), F_OK) == 0) {
            // No file name holds a NUL.
            names += Poco::Path(path).getBaseName();
            names += '\0';
        }
    });
    // The flag matters for an empty first list: its names equal the initial empty string, yet an
    // empty array must be stored for the report to carry the key at all.
    if (names == failoverContentNames && failoverContentSet) {
        return;
    }
    Poco::JSON::Array::Ptr content = new Poco::JSON::Array;
    // Each name ends with a NUL, so find always succeeds. For "a", NUL, "bc", NUL it takes 0 to 1,
    // then 2 to 4, and stops at 5, the size.
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        content->add(names.substr(at, end - at));
        at = end + 1;
    }
    failoverContentNames = std::move(names);
    failoverContentSet = true;
    std::lock_guard<std::mutex> lock(mutex);
    failoverPlaylistContent = content;
}

void StatusReporter::setStorageRecord(const std::shared_ptr<const Storage>& record) {
    std::lock_guard<std::mutex> lock(mutex);
    storage = record;
}

void StatusReporter::setStorageQuery(StorageQuery query) {
    std::lock_guard<std::mutex> lock(mutex);
    storageQuery = std::move(query);
}

void StatusReporter::update() {
    // Nothing may leave the main loop.
    try {
        refresh();
    } catch (const std::exception& e) {
        poco_error_f1(logger, "status refresh failed: %s", vela::quotedText(exceptionText(e)));
    }
}

// Values are stored first and the change report is queued last, so the report finds the new zone
// together with a local time already computed for this refresh.
void StatusReporter::refresh() {
    std::vector<std::string> changes;
    std::string chime;
    if (setChimeIP(device.getConfigValue("chime_ip.general.enabled", &chime) && chime == "true")) {
        changes.push_back("chimeIP");
    }
    // stop() sets portal to null under the lock, so the pointer is copied there and the copy used
    // after the lock is released.
    PortalApi* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = portal;
    }
    if (target != nullptr) {
        setWebSocketReconnect(target->getReconnectCount());
    }
    // A negative uptime is not stored; the last good one stays in the reports.
    if (const int uptime = device.getUptime(); uptime >= 0) {
        setUpTime(uptime);
    }
    std::string zone;
    device.getConfigValue("timezone.config.value", &zone);
    if (setTimeZone(zone)) {
        changes.push_back("timeZone");
        // A new zone shifts the local time as well, so the portal gets both in one report.
        changes.push_back("localTime");
    }
    // The same instant twice: in a zone two hours ahead the local text ends in 14:00:00+02:00
    // while the system text, in UTC, ends in 12:00:00Z.
    setLocalTime(Poco::DateTimeFormatter::format(Poco::LocalDateTime(), Poco::DateTimeFormat::ISO8601_FORMAT));
    setSystemTime(Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::ISO8601_FORMAT));
    refreshIpAddress();
    setTemperature(device.getTemperature());
    refreshWifiStatus();
    refreshStorage();
    if (!changes.empty()) {
        sendChangeReport(changes);
    }
}

void StatusReporter::refreshIpAddress() {
    try {
        setIpAddress(device.getIpAddress());
        // Ends the run of failures: fail, fail, success, fail logs two warnings.
        ipAddressFailing = false;
    } catch (const std::exception& e) {
        // The last address stays; a run of failures is logged once.
        if (!ipAddressFailing) {
            poco_warning_f1(logger, "cannot read the IP address: %s", vela::quotedText(exceptionText(e)));
        }
        ipAddressFailing = true;
    }
}

void StatusReporter::refreshWifiStatus() {
    const Clock::time_point now = Clock::now();
    if (lastWifiFetch && now - *lastWifiFetch < timings::get(Timing::statusWifiPeriod)) {
        return;
    }
    // The period counts from the queuing, whatever becomes of the query, so a failed one is tried
    // again only after a full period. The first call finds no time stored and fetches at once.
    lastWifiFetch = now;
    queue(Job{JobKind::WIFI, 0, {}});
}

void StatusReporter::refreshStorage() {
    std::shared_ptr<const Storage> record;
    StorageQuery query;
    {
        // Record and query are copied so that the file system is asked without the lock; the
        // shared pointer keeps the record alive even if setStorageRecord replaces it meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        record = storage;
        query = storageQuery;
    }
    if (!record) {
        return;
    }
    StorageSpace space;
    try {
        space = query(record->path);
    } catch (const std::exception& e) {
        // Both keys keep their values; a run of failures is logged once.
        if (!storageFailing) {
            poco_warning_f2(logger, "cannot query storage of '%s': %s", record->path,
                            vela::quotedText(exceptionText(e)));
        }
        storageFailing = true;
        return;
    }
    storageFailing = false;
    // The reserve counts as used. With capacity 1000, free 400, available 350 and reserve 100, 700
    // is in use and 250 available. Were only 80 available, the result would be 0, where an
    // unsigned subtraction would wrap to a huge number.
    const std::uint64_t inUse = space.capacity - space.free + record->reserve;
    const std::uint64_t available = space.available > record->reserve ? space.available - record->reserve : 0;
    setStorage(inUse, available);
}

void StatusReporter::sendReport(StatusReportType type) {
    if (type < 0 || type > 3) {
        poco_error(logger, "Wrong Status Report Type");
        return;
    }
    queue(Job{JobKind::REPORT, type, {}});
}

void StatusReporter::sendChangeReport(const std::vector<std::string>& keys) {
    queue(Job{JobKind::CHANGE, 0, keys});
}

// Adds a job unless an equal one waits: one Wi-Fi job, one change job and one report of each type
// are enough, since a waiting report will pick up the newest values anyway. This also bounds the
// list when the portal is slow. A job already taken by drain() is no longer in the list, so a new
// one is queued behind it.
void StatusReporter::queue(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            return;
        }
        const auto waiting = std::find_if(pending.begin(), pending.end(), [&](const Job& other) {
            return other.kind == job.kind && (job.kind != JobKind::REPORT || other.type == job.type);
        });
        // Change jobs are merged by key: chimeIP waiting and timeZone, localTime arriving become
        // one job with the three keys.
        if (waiting != pending.end()) {
            // Keys in the order first seen.
            for (const std::string& key : job.keys) {
                if (std::find(waiting->keys.begin(), waiting->keys.end(), key) == waiting->keys.end()) {
                    waiting->keys.push_back(key);
                }
            }
            return;
        }
        pending.push_back(std::move(job));
        // A running drain() will come to the new job by itself. Setting the flag under the lock,
        // before enqueueing, keeps a second caller from starting another drain and sending reports
        // in parallel.
        if (draining) {
            return;
        }
        draining = true;
    }
    sharedExecutor(kExecutorName, 1)->enqueue([this] { drain(); }, "status-report");
}

void StatusReporter::drain() {
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The empty check and the clearing of draining share one lock, so a job queued at this
            // moment is either seen here or finds the flag false and starts a new drain.
            if (pending.empty()) {
                draining = false;
                // Under the lock: stop() may destroy the reporter once it sees this.
                drained.notify_all();
                return;
            }
            job = std::move(pending.front());
            pending.pop_front();
        }
        // Runs without the lock, which the job takes itself. An exception must not end the loop:
        // draining would stay true and stop() would wait forever.
        try {
            run(job);
        } catch (const std::exception& e) {
            poco_error_f1(logger, "status job failed: %s", vela::quotedText(exceptionText(e)));
        }
    }
}

void StatusReporter::run(const Job& job) {
    switch (job.kind) {
    case JobKind::REPORT:
        sendReportAndWait(job.type);
        return;
    case JobKind::CHANGE:
        sendChange(job.keys);
        return;
    case JobKind::WIFI:
        setWifiStatus(device.getWifiStatus(kWifiInterface));
        return;
    }
}

void StatusReporter::stop() {
    std::unique_lock<std::mutex> lock(mutex);
    // Set before waiting, so no new job gets in; with the list cleared, the drain ends after its
    // current job. The wait releases the mutex that job may need. A queued job must not call
    // stop(), as it would wait for itself.
    stopped = true;
    pending.clear();
    portal = nullptr;
    drained.wait(lock, [this] { return !draining; });
}

void StatusReporter::sendConnectReport() {
    PortalApi* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = portal;
    }
    if (target != nullptr) {
        // The connection this report follows is counted already; the main
        // loop's refresh may not have seen it yet.
        setWebSocketReconnect(target->getReconnectCount());
    }
    // Sent directly and not queued, so the report has been tried when the call returns.
    sendReportAndWait(0);
}

void StatusReporter::sendReportAndWait(StatusReportType type) {
    // Checked here as well because the type indexes kReportKinds below and a call need not come
    // through sendReport.
    if (type < 0 || type > 3) {
        poco_error(logger, "Wrong Status Report Type");
        return;
    }
    // True for types 0 and 1, whose key lists hold wifiStatus. The device is asked before the lock
    // is taken, so other threads can go on storing values.
    if (carriesWifiStatus(type) && !isStopped()) {
        // The periodic fetch may be most of a minute old.
        setWifiStatus(device.getWifiStatus(kWifiInterface));
    }
    Poco::JSON::Object::Ptr report;
    std::vector<CastFailure> failures;
    PortalApi* target = nullptr;
    {
        // Stop check, report and portal pointer belong to one locked step; the request itself,
        // which may take up to its timeout, is made after the lock is released.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            return;
        }
        report = buildReport(type, failures);
        target = portal;
    }
    logCastFailures(failures);
    if (send(target, report)) {
        poco_information(logger, "STATUS_REPORT notified");
    } else {
        poco_notice(logger, "failed sending STATUS_REPORT to portal");
    }
}

void StatusReporter::sendChange(const std::vector<std::string>& keys) {
    Poco::JSON::Object::Ptr report;
    std::vector<CastFailure> failures;
    PortalApi* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            return;
        }
        // Built from the keys' present values: if a setting changed again while the job waited,
        // the newest text is sent.
        report = buildChange(keys, failures);
        target = portal;
    }
    logCastFailures(failures);
    if (send(target, report)) {
        poco_information(logger, "STATUS_REPORT (On Change) notified");
    } else {
        poco_notice(logger, "failed sending STATUS_REPORT (On Change) to portal");
    }
}

bool StatusReporter::isStopped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

// The type must be in 0 to 3; the caller has checked it.
bool StatusReporter::carriesWifiStatus(StatusReportType type) {
    const auto& keys = kReportKinds[type].keys;
    return std::any_of(keys.begin(), keys.end(), [](const char* key) { return std::strcmp(key, kWifiStatus) == 0; });
}

// The caller holds the mutex, as this reads the values and both object members. A key not set yet
// is left out, except wifiStatus, which is sent as an empty object. Failed casts are collected for
// logging after the lock is released.
Poco::JSON::Object::Ptr StatusReporter::buildReport(StatusReportType type, std::vector<CastFailure>& failures) const {
    const ReportKind& kind = kReportKinds[type];
    Poco::JSON::Object::Ptr report = new Poco::JSON::Object;
    for (const char* key : kind.keys) {
        if (std::strcmp(key, kWifiStatus) == 0) {
            report->set(key, wifiStatus ? wifiStatus : Poco::JSON::Object::Ptr(new Poco::JSON::Object));
        } else if (std::strcmp(key, kFailoverContent) == 0) {
            if (failoverPlaylistContent) {
                report->set(key, failoverPlaylistContent);
            }
        } else if (std::strcmp(key, kUpTime) == 0) {
            const auto found = values.find(key);
            if (found == values.end()) {
                continue;
            }
            try {
                report->set(key, Poco::AnyCast<long>(found->second));
            } catch (const Poco::Exception& e) {
                failures.push_back({key, e.displayText()});
            }
        } else {
            copyText(key, *report, failures);
        }
    }
    report->set("reportType", kind.name);
    return report;
}

// Needs the mutex too. Only text keys work here: upTime, stored as a long, would end up as a cast
// failure, and wifiStatus, which is not in the map, would be left out silently.
Poco::JSON::Object::Ptr StatusReporter::buildChange(const std::vector<std::string>& keys,
                                                    std::vector<CastFailure>& failures) const {
    Poco::JSON::Object::Ptr report = new Poco::JSON::Object;
    for (const std::string& key : keys) {
        copyText(key, *report, failures);
    }
    report->set("reportType", "onChange");
    return report;
}

void StatusReporter::copyText(const std::string& key, Poco::JSON::Object& report,
                              std::vector<CastFailure>& failures) const {
    const auto found = values.find(key);
    if (found == values.end()) {
        return;
    }
    try {
        report.set(key, Poco::AnyCast<std::string>(found->second));
    } catch (const Poco::Exception& e) {
        // One value of the wrong type costs its own key; the rest of the report is still built and
        // sent.
        failures.push_back({key, e.displayText()});
    }
}

void StatusReporter::logCastFailures(const std::vector<CastFailure>& failures) {
    for (const CastFailure& failure : failures) {
        poco_error_f2(logger, "BUG ALERT: unexpected cast exception for field '%s'. msg='%s'", failure.key,
                      vela::quotedText(failure.message));
    }
}

bool StatusReporter::send(PortalApi* target, const Poco::JSON::Object::Ptr& report) {
    // Null once stop() has run or when the reporter was created without a portal; the callers then
    // log the report as not sent.
    if (target == nullptr) {
        return false;
    }
    const ReqStatusReport request(newMessageId(), report);
    PortalApi::RequestResult result;
    result.timeoutMs = kReportTimeoutMs;
    return target->sendRequest(request, result);
}
