#pragma once

#include "ErrorRepeatCounter.h"
#include "ScheduledExecutor.h"

#include <Poco/JSON/Array.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}
class PlayerReports;

/// Keeps the now-playing records the portal did not take, one JSON line each,
/// in files "metadata_<time>.log" of the data folder's "metadata", and sends
/// them as METADATA_REPORT when asked, oldest file first, 25 lines a time,
/// deleting each file once all of it went out. Files unchanged for ten days
/// are deleted.
class MetadataLogger {
public:
    using Clock = std::function<Poco::Timestamp()>;

    /// Makes the folder under `dataDir` and starts the clean-up. A null
    /// `reports` fails every send; an empty `clock` is the system's.
    MetadataLogger(const std::string& dataDir, PlayerReports* reports, Clock clock = {});
    /// Ends a running report after its send in flight at most; files stay.
    ~MetadataLogger();
    MetadataLogger(const MetadataLogger&) = delete;
    MetadataLogger& operator=(const MetadataLogger&) = delete;

    /// Appends one record on the caller's thread; dropped while the folder is full.
    void logMetadata(const std::string& line);
    /// Queues a report unless one is queued or running.
    void startReportThread();

    /// Above this many bytes of files in the folder new lines are dropped.
    static constexpr std::uint64_t kMaxFolderBytes = 16u << 20;

private:
    /// Caller holds mutex.
    void createLogFile(const Poco::Timestamp& timestamp);
    /// Caller holds mutex.
    void writeToFile(const std::string& line);
    /// Caller holds mutex.
    std::uint64_t folderBytes() const;
    void removeOldFiles();
    void reportMetadata();
    /// Sorted; ends appends to a listed file.
    std::vector<std::string> listLogFiles();
    /// False when the report is to stop.
    bool reportFile(const std::string& name);
    bool sendMetadataReport(const Poco::JSON::Array::Ptr& array);
    /// The pause after a delivered batch; false when the logger is going.
    bool pause();
    std::string pathOf(const std::string& name) const { return directory + "/" + name; }

    const std::string directory;
    PlayerReports* const reports;
    const Clock clock;
    std::string currentFileName;        // Protected by mutex
    Poco::Timestamp currentFileCreated; // Protected by mutex
    /// Files dated ahead of the clock (it was set back since they were
    /// written), by name: when the clean-up first found them so. Their age
    /// counts from then. The clean-up's own.
    std::map<std::string, Poco::Timestamp> aheadSince;
    vela::ErrorRepeatCounter fullCounter; // Protected by mutex
    std::mutex mutex;
    Poco::Logger& logger;
    vela::TaskHandle cleanupTask;
    std::shared_ptr<vela::ScheduledExecutor> executor;
    std::atomic<bool> reportStop{false};
    std::atomic<bool> reportPending{false};
    std::atomic<bool> stopping{false};
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
};
