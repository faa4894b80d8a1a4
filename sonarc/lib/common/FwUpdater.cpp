/*
 * Fetches a firmware image, keeps it until a time window admits its installation, then installs it
 * and reboots. checkForUpdate() lets one check in and runs runCheck(), which downloads when no
 * complete image is held and then decides about installing; endCheck() closes the check on every
 * path. setUrl() and cancel() may come in between: the first raises `urlGeneration`, the second
 * sets `cancelled`, and the check compares both with the Image it took at its start. The file at
 * `downloadPath` belongs to the running check, or to setUrl() when none runs. Waiting, logging and
 * file deletion happen outside the mutex.
 */
#include "common/FwUpdater.h"

#include "common/ExceptionText.h"

#include "HttpMethod.h"
#include "QuotedText.h"
#include "ReturnCode.h"

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/TemporaryFile.h>
#include <Poco/URI.h>

#include <filesystem>
#include <fstream>
#include <ostream>

namespace {

/// A file whose writes fail once `stop` says so: a download writing into it
/// then ends after the read in progress.
class StoppableFileBuf : public std::filebuf {
public:
    explicit StoppableFileBuf(std::function<bool()> stop) : stop(std::move(stop)) {}

protected:
    // A count short of the one asked for makes the std::ostream on top set its badbit, which is
    // how the writer learns of the stop. overflow() does the same for single characters with eof.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        return stop() ? 0 : std::filebuf::xsputn(data, count);
    }
    int_type overflow(int_type c) override { return stop() ? traits_type::eof() : std::filebuf::overflow(c); }

private:
    std::function<bool()> stop;
};

// Times are hour × 100 + minute. A window over midnight has start > end: for 2200 to 400, 2330 and
// 300 are inside and 1200 is not. Equal ends mean no window at all, which is also the state before
// setUpdateWindow() is called.
bool inDailyWindow(int time, int start, int end) {
    if (start < end) {
        return start <= time && time <= end;
    }
    if (start > end) {
        return time >= start || time <= end;
    }
    return false;
}

} // namespace

UpdaterEnvironment UpdaterEnvironment::system() {
    UpdaterEnvironment environment;
    environment.now = [] { return Clock::now(); };
    environment.localTime = [] {
        const Poco::LocalDateTime local;
        return local.hour() * 100 + local.minute();
    };
    environment.freeSpace = [](const std::string& path) {
        // `available` leaves out the blocks kept for privileged processes, unlike `free`. The call
        // throws when the path does not exist; download() catches that and reports a failed
        // download.
        return static_cast<std::uint64_t>(std::filesystem::space(path).available);
    };
    return environment;
}

// The initial window ends at construction, so it stays shut until setCheckDelay() moves its end.
// The clock is read through `this->environment` because the parameter of the same name has been
// moved from by then.
FwUpdater::FwUpdater(const std::string& dataDir, const std::string& runtimeDir, UpdaterEnvironment environment)
    : log(Poco::Logger::get("updater")),
      updatesDir(dataDir + "/updates"),
      runtimeDir(runtimeDir),
      stampPath(runtimeDir + "/fw_check_done"),
      environment(std::move(environment)),
      initialWindowEnd(this->environment.now()) {
    // remove_all takes a planted link itself away, never what it points to.
    std::error_code error;
    std::filesystem::remove_all(updatesDir, error);
    if (!error) {
        std::filesystem::create_directories(updatesDir, error);
    }
    if (error) {
        poco_error_f2(log, "cannot prepare the updates folder '%s': %s", updatesDir, error.message());
    }
}

FwUpdater::~FwUpdater() = default;

void FwUpdater::setCheckDelay(int seconds) {
    const Clock::time_point end = environment.now() + std::chrono::seconds(seconds);
    std::lock_guard<std::mutex> lock(mutex);
    initialWindowEnd = end;
}

// Out-of-range values leave the earlier window in force.
void FwUpdater::setUpdateWindow(unsigned startHour, unsigned startMinute, unsigned endHour, unsigned endMinute) {
    if (startHour > 23 || startMinute > 59 || endHour > 23 || endMinute > 59) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    windowStart = static_cast<int>(startHour * 100 + startMinute);
    windowEnd = static_cast<int>(endHour * 100 + endMinute);
}

void FwUpdater::setDownloadReserve(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    reserve = bytes;
}

void FwUpdater::setUrl(const std::string& newUrl) {
    std::string oldUrl;
    std::string stale;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The same URL again keeps an image already downloaded or under way. After an installation
        // `url` is empty, so the same URL then counts as new.
        if (newUrl == url) {
            return;
        }
        oldUrl = url;
        url = newUrl;
        // Raised in the same locked section that changes `url` and `downloaded`, so a check that
        // compares generations under the mutex sees all three change together.
        urlGeneration.fetch_add(1);
        downloaded = false;
        // A running check owns its file and drops it itself.
        if (!checkRunning) {
            stale.swap(downloadPath);
        }
    }
    poco_information_f2(log, "update url changed: '%s' --> '%s'", vela::quotedText(oldUrl), vela::quotedText(newUrl));
    if (!stale.empty()) {
        removeFile(stale);
    }
}

void FwUpdater::cancel() {
    // Set before the cut: the download that the cut ends then finds `cancelled` set and is logged
    // as abandoned, not as failed.
    cancelled = true;
    downloadCut.cut();
}

void FwUpdater::checkForUpdate() {
    const Clock::time_point now = environment.now();
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled) {
            return;
        }
        // Test and set under one lock, so two callers cannot both find the flag clear. A caller
        // that finds it set leaves before EndOfCheck is built, and so does not clear the flag of
        // the check that is running.
        busy = checkRunning;
        checkRunning = true;
    }
    if (busy) {
        poco_debug(log, "update check already running");
        return;
    }
    // However the check ends, the next one may run.
    struct EndOfCheck {
        FwUpdater& updater;
        ~EndOfCheck() { updater.endCheck(); }
    } end{*this};
    try {
        runCheck(now);
    } catch (const std::exception& e) {
        poco_error_f1(log, "firmware check failed: %s", vela::quotedText(exceptionText(e)));
    }
}

// Runs from a destructor, after an exception too. A complete image keeps its path for the next
// check; any other recorded file is deleted.
void FwUpdater::endCheck() {
    std::string stale;
    {
        std::lock_guard<std::mutex> lock(mutex);
        checkRunning = false;
        // A file not taken for a complete image lost its URL after this
        // check's last look.
        if (!downloaded) {
            stale.swap(downloadPath);
        }
    }
    if (!stale.empty()) {
        removeFile(stale);
    }
}

// `now` and the stamp are taken before the download. A check begun inside the initial window may
// therefore still install when a long download ends after it.
void FwUpdater::runCheck(Clock::time_point now) {
    const bool stamped = stampExists(now);
    Image image;
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        image.url = url;
        image.generation = urlGeneration;
        // A complete image that waits for its window is not fetched again; `image.path` then names
        // the file of an earlier check.
        if (!downloaded && !url.empty()) {
            downloadPath = Poco::TemporaryFile::tempName(updatesDir) + ".tar";
            fetch = true;
        }
        image.path = downloadPath;
    }
    if (fetch && !download(image)) {
        return;
    }
    // Read after the download, so that the daily window is judged by the time at which the
    // installation would begin.
    const int time = environment.localTime();
    bool stale = false;
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stale = urlGeneration != image.generation;
        if (!stale && downloaded) {
            const bool initialWindow = now < initialWindowEnd && !stamped;
            admitted = initialWindow || inDailyWindow(time, windowStart, windowEnd);
        }
    }
    // The path is empty when there was neither a URL nor an image at the start; then there is no
    // file to drop.
    if (stale && !image.path.empty()) {
        dropFile(image);
    } else if (admitted) {
        install(image);
    }
}

// True when the stamp exists or is made by this call, false while the window lasts. With `now`
// equal to its end no stamp is made yet, though runCheck() already counts the window as over. An
// exception from the file calls ends the check before any download.
bool FwUpdater::stampExists(Clock::time_point now) {
    Poco::File stamp(stampPath);
    if (stamp.exists()) {
        return true;
    }
    Clock::time_point end;
    {
        std::lock_guard<std::mutex> lock(mutex);
        end = initialWindowEnd;
    }
    if (end < now) {
        stamp.createFile();
        poco_information(log, "initial update window expired. Created stamp.");
        return true;
    }
    return false;
}

bool FwUpdater::download(const Image& image) {
    poco_information_f2(log, "downloading '%s' into '%s'...", vela::quotedText(image.url), image.path);
    std::string error;
    try {
        std::uint64_t keep = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            keep = reserve;
        }
        const std::uint64_t free = environment.freeSpace(updatesDir);
        // With 100 MB free and 30 MB to keep, the limit is 70 MB; with less free than the reserve
        // it is 0, where a plain subtraction would wrap around to a huge number.
        const std::uint64_t limit = free > keep ? free - keep : 0;
        const Poco::URI uri(image.url);
        StoppableFileBuf file([this, &image] { return cancelled || urlGeneration != image.generation; });
        if (!file.open(image.path, std::ios::out | std::ios::trunc | std::ios::binary)) {
            throw std::runtime_error("cannot create '" + image.path + "'");
        }
        std::ostream out(&file);
        const vela::ReturnCode result =
            vela::HttpMethod::get(uri, out, {}, limit, vela::HttpMethod::DEFAULT_STEP_TIMEOUT, &downloadCut);
        // A write error (a full disk) must not pass for a complete image.
        const bool written = out.flush() && file.close() != nullptr;
        // The transfer's own error is preferred, as it tells more than the general write error.
        if (!result.ok) {
            error = result.text;
        } else if (!written) {
            error = vela::ReturnCode::E_IO.text;
        }
    } catch (const std::exception& e) {
        error = exceptionText(e);
    }
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Decided under the mutex: a setUrl() before this point makes `current` false, and one
        // after it resets `downloaded` itself. Either way an old image is not left marked as
        // complete.
        current = !cancelled && urlGeneration == image.generation;
        downloaded = current && error.empty();
    }
    if (!current) {
        poco_information_f1(log, "download of '%s' abandoned", vela::quotedText(image.url));
    } else if (!error.empty()) {
        poco_error_f1(log, "download failed. error='%s'", vela::quotedText(error));
    } else {
        poco_information(log, "download complete");
        return true;
    }
    dropFile(image);
    return false;
}

// Called without the mutex, since installing may take long. After a failure `downloaded` stays
// true, so the next check inside a window tries the same file without a new download.
void FwUpdater::install(const Image& image) {
    poco_information_f1(log, "installing update from '%s'", image.path);
    bool installed = false;
    try {
        installed = installUpdate(image.path);
    } catch (const std::exception& e) {
        poco_error_f1(log, "cannot run the update client: %s", vela::quotedText(exceptionText(e)));
    }
    if (!installed) {
        poco_error_f1(log, "failed installation: '%s'", image.path);
        // The image waits for the next check, unless its URL changed meanwhile.
        if (replaced(image)) {
            dropFile(image);
        }
        return;
    }
    poco_information_f1(log, "successful installlation: '%s'", image.path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clearing the URL keeps the next check from fetching the installed image again. A URL set
        // during the installation has another generation and is kept.
        if (urlGeneration == image.generation) {
            url.clear();
            downloaded = false;
        }
    }
    dropFile(image);
    reboot();
}

// Reads atomics only, so it needs no lock. A cancelled updater wants no image, whatever its
// generation.
bool FwUpdater::replaced(const Image& image) const {
    return cancelled || urlGeneration != image.generation;
}

void FwUpdater::dropFile(const Image& image) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the path of this very image is forgotten; another one recorded meanwhile stays.
        if (downloadPath == image.path) {
            downloadPath.clear();
        }
    }
    removeFile(image.path);
}

void FwUpdater::removeFile(const std::string& path) {
    std::error_code error;
    // remove() gives false without an error for a file that is not there, so dropping an image
    // that was never created logs nothing.
    if (!std::filesystem::remove(path, error) && error) {
        poco_error_f2(log, "cannot delete '%s': %s", path, error.message());
    }
}
