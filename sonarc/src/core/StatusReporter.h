#pragma once

#include "player/PlayerReports.h"

#include <Poco/Any.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}
class Device;
class PortalApi;
struct Storage;

/// The kind of a status report: 0 "onConnect", 1 "1min", 2 "10min", 3 "1hour".
using StatusReportType = int;

/// The device's status variables, the values the portal sees in STATUS_REPORT
/// requests, and their sending. main, the once-a-second refresh and the player
/// write them on the main thread; the announce task sends "onConnect".
///
/// The main loop never waits for a report: sendReport and sendChangeReport
/// queue a job for the sender thread (the executor "status-report") and
/// return. Jobs run in the order queued and each builds its report when it
/// starts, with the values current then. At most one job of each kind waits:
/// a further "onChange" merges its keys into the waiting one, a further
/// report of a waiting kind is dropped. The refresh's wifi status fetch runs
/// there too.
///
/// One mutex guards the store and the queue. It is held to compare and store,
/// to build a report or to queue, never across a log, a send or a device call.
class StatusReporter : public PlayerStatusReports {
public:
    /// Sizes of a file system, in bytes.
    struct StorageSpace {
        std::uint64_t capacity = 0;
        std::uint64_t free = 0;
        std::uint64_t available = 0;
    };
    /// The sizes of the file system holding a path; throws on failure.
    using StorageQuery = std::function<StorageSpace(const std::string& path)>;

    /// `portal` may be null: every report then fails. Both must outlive the
    /// reporter's sending, which stop() ends.
    StatusReporter(PortalApi* portal, Device& device);
    /// stop(); the executor "status-report" must still run.
    ~StatusReporter() override;
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    /// Makes the process's instance, which is never destroyed. Throws
    /// vela::InvalidStateException when it exists.
    static StatusReporter* create(PortalApi* portal, Device& device);
    /// Null before create().
    static StatusReporter* getInstance();

    void setFirmwareVersion(const std::string& version);
    void setPortalUrl(const std::string& url);
    void setMacAddress(const std::string& mac);
    void setPriorityStream(const std::string& url);
    void setIpAddress(const std::string& address);
    void setLocalTime(const std::string& time);
    void setSystemTime(const std::string& time);
    /// These return whether the value changed.
    bool setTimeZone(const std::string& zone);
    bool setMainStream(const std::string& url) override;
    bool setFallbackStream(const std::string& url) override;
    bool setActiveStream(const std::string& url) override;
    bool setActiveResource(const std::string& name) override;
    bool setChimeIP(bool enabled);
    /// "Active" for ACTIVE, "Inactive" for anything else.
    void setScheduleStatus(ScheduleState state) override;
    void setTemperature(double celsius);
    void setBufferLevel(double seconds) override;
    void setBufferPercent(double percent) override;
    void setWebSocketReconnect(int count);
    void setStorage(std::uint64_t inUse, std::uint64_t available);
    void setChannel(const std::string& id, const std::string& changedTimestamp) override;
    void setVolume(int percent, const std::string& changedTimestamp) override;
    void setUpTime(long seconds);
    /// Shared, never changed after it is stored.
    void setWifiStatus(const Poco::JSON::Object::Ptr& status);
    /// The base names of the entries whose files exist, in order. From one
    /// thread at a time.
    void setFailoverPlaylistContent(const vela::Playlist& playlist) override;

    /// The record the refresh reads the data folder's space for; until it is
    /// given the refresh leaves the storage keys alone.
    void setStorageRecord(const std::shared_ptr<const Storage>& storage);
    /// Replaces the file system query (statvfs).
    void setStorageQuery(StorageQuery query);

    /// The once-a-second refresh, on the main thread. Queues the wifi status
    /// fetch when due and an "onChange" report of what it changed.
    void update();
    /// Queues the report of `type`; a type outside 0 to 3 sends nothing.
    void sendReport(StatusReportType type);
    /// Queues an "onChange" report of `keys`.
    void sendChangeReport(const std::vector<std::string>& keys) override;
    /// Builds and sends the report of `type` on the calling thread, waiting
    /// for the answer or the time-out. "onConnect" and "1min" read the wifi
    /// status first, on the calling thread.
    void sendReportAndWait(StatusReportType type);
    /// The "onConnect" report after an ANNOUNCE, on the announce task's
    /// thread, with the connection just made counted.
    void sendConnectReport();
    /// Drops the waiting jobs, waits for a running one, and sends nothing from
    /// then on; the portal may go afterwards.
    void stop();

private:
    enum class JobKind { REPORT, CHANGE, WIFI };
    struct Job {
        JobKind kind;
        StatusReportType type = 0;
        std::vector<std::string> keys;
    };
    /// A stored value that its report cannot carry, for the log.
    struct CastFailure {
        std::string key;
        std::string message;
    };
    using Clock = std::chrono::steady_clock;

    bool setValue(const std::string& key, const std::string& text, bool atInfo, const char* suffix = nullptr);
    void queue(Job job);
    void drain();
    void run(const Job& job);
    static bool carriesWifiStatus(StatusReportType type);
    bool isStopped() const;
    void sendChange(const std::vector<std::string>& keys);
    /// Caller holds `mutex`.
    Poco::JSON::Object::Ptr buildReport(StatusReportType type, std::vector<CastFailure>& failures) const;
    Poco::JSON::Object::Ptr buildChange(const std::vector<std::string>& keys, std::vector<CastFailure>& failures) const;
    void copyText(const std::string& key, Poco::JSON::Object& report, std::vector<CastFailure>& failures) const;
    /// Sends `report`; false when it got no answer. Not under `mutex`.
    bool send(PortalApi* target, const Poco::JSON::Object::Ptr& report);
    void logCastFailures(const std::vector<CastFailure>& failures);
    void refresh();
    void refreshIpAddress();
    void refreshWifiStatus();
    void refreshStorage();

    Poco::Logger& logger;
    Device& device;
    mutable std::mutex mutex;
    PortalApi* portal;                              // Protected by mutex; null after stop()
    std::map<std::string, Poco::Any> values;        // Protected by mutex
    Poco::JSON::Array::Ptr failoverPlaylistContent; // Protected by mutex
    Poco::JSON::Object::Ptr wifiStatus;             // Protected by mutex
    std::shared_ptr<const Storage> storage;         // Protected by mutex
    StorageQuery storageQuery;                      // Protected by mutex
    std::deque<Job> pending;                        // Protected by mutex
    bool draining = false;                          // Protected by mutex
    bool stopped = false;                           // Protected by mutex
    std::condition_variable drained;
    // The refresh's own, on its one thread.
    std::optional<Clock::time_point> lastWifiFetch;
    bool ipAddressFailing = false;
    bool storageFailing = false;
    // setFailoverPlaylistContent's own, on the main loop's thread: the names
    // in the stored array, each ended by a NUL.
    std::string failoverContentNames;
    bool failoverContentSet = false;
};
