#pragma once

#include "HttpCut.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
}

/// The clocks and the disk as the firmware updater sees them.
struct UpdaterEnvironment {
    using Clock = std::chrono::steady_clock;

    std::function<Clock::time_point()> now;
    /// Local wall-clock time as hour × 100 + minute.
    std::function<int()> localTime;
    /// Bytes this process may still write on the file system holding `path`.
    std::function<std::uint64_t(const std::string& path)> freeSpace;

    /// The steady clock, local time as TZ gives it, and the file system.
    static UpdaterEnvironment system();
};

/// Downloads the firmware image the portal names into the updates folder and
/// installs it when a restart disturbs nobody: within the initial window of
/// the first run of a boot, or within the daily window (local time, both ends
/// included); then reboots. Subclasses supply installing and rebooting.
///
/// Threads: any thread may call anything. One check runs at a time; the
/// mutex guards the members only, never a download, an installation or any
/// other waiting, so setUrl() returns at once while a check runs.
class FwUpdater {
public:
    using Clock = UpdaterEnvironment::Clock;

    /// Empties the updates folder (data directory + "/updates"): images of an
    /// earlier run are discarded. A folder that cannot be made is logged; the
    /// downloads then fail.
    FwUpdater(const std::string& dataDir, const std::string& runtimeDir,
              UpdaterEnvironment environment = UpdaterEnvironment::system());
    virtual ~FwUpdater();
    FwUpdater(const FwUpdater&) = delete;
    FwUpdater& operator=(const FwUpdater&) = delete;

    /// Starts the board's restart; does not wait for it.
    virtual void reboot() = 0;
    /// Installs the image file; true when it was installed.
    virtual bool installUpdate(const std::string& path) = 0;

    /// The initial window ends `seconds` from now.
    void setCheckDelay(int seconds);
    /// The daily window; ignored when an hour is above 23 or a minute above 59.
    void setUpdateWindow(unsigned startHour, unsigned startMinute, unsigned endHour, unsigned endMinute);
    /// Bytes a download must leave free on the data partition.
    void setDownloadReserve(std::uint64_t bytes);
    /// The image to install. A new URL drops the image of the old one: at once
    /// when no check runs, else when the running check sees the change. An
    /// image whose URL changed before its installation began is never installed.
    void setUrl(const std::string& url);
    /// Creates the stamp once the initial window has passed, downloads the
    /// image when it is missing, and installs it inside a window, then
    /// reboots. Returns at once while another check runs or after cancel().
    /// Logs its failures; never throws.
    void checkForUpdate();
    /// For shutdown: a download in progress is cut at once and no check
    /// starts any more. An installation in progress goes on.
    void cancel();

private:
    /// What a check works on, taken under the mutex.
    struct Image {
        std::string url;
        std::string path;
        std::uint64_t generation = 0;
    };

    void runCheck(Clock::time_point now);
    /// Lets the next check run; drops a file whose URL was replaced.
    void endCheck();
    /// False when the stamp is missing and the initial window has passed:
    /// the stamp is then made.
    bool stampExists(Clock::time_point now);
    /// Downloads `image` into its path; true when the image is complete and
    /// still the one wanted.
    bool download(const Image& image);
    /// Runs the client on a downloaded image that a window admits.
    void install(const Image& image);
    /// True when `image` is no longer the one wanted.
    bool replaced(const Image& image) const;
    /// Forgets `image`'s file when it is the recorded one, and deletes it.
    void dropFile(const Image& image);
    void removeFile(const std::string& path);

    Poco::Logger& log;
    const std::string updatesDir;
    const std::string runtimeDir;
    const std::string stampPath;
    const UpdaterEnvironment environment;
    std::atomic<bool> cancelled{false};
    /// Cut by cancel(); never withdrawn.
    vela::HttpCut downloadCut;
    /// The URL's generation, also readable without the mutex by a download.
    std::atomic<std::uint64_t> urlGeneration{0};

    mutable std::mutex mutex;
    // Protected by mutex:
    std::string url;
    bool downloaded = false;
    std::string downloadPath;
    Clock::time_point initialWindowEnd;
    int windowStart = 0;
    int windowEnd = 0;
    std::uint64_t reserve = 0;
    bool checkRunning = false;
};
