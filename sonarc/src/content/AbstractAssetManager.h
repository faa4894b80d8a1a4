#pragma once

#include "common/Storage.h"
#include "content/Asset.h"

#include "HttpCut.h"

#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}
class Device;

/// How long the worker waits; the managers take the waits from the timings
/// table unless told otherwise.
struct AssetWorkerTiming {
    /// After a pass that found nothing to fetch, or without an API key.
    std::chrono::milliseconds idleWait{};
    /// After finding too little free space for a download.
    std::chrono::milliseconds noSpaceWait{};
    /// Per step of a download (connect, head, each read of the body).
    std::chrono::milliseconds stepTimeout{10000};
};

/// Keeps local copies of a list of portal assets: the list in its
/// assets.json, a file and a ".md5" file per asset, and a worker thread that
/// fetches what is missing or damaged, one file at a time, from the portal.
/// A download replaces a file only once its size and digest match the record.
///
/// One mutex guards the list; setAssets holds it for its whole run, the
/// worker while it searches and waits, never while it downloads.
class AbstractAssetManager {
public:
    virtual ~AbstractAssetManager();
    AbstractAssetManager(const AbstractAssetManager&) = delete;
    AbstractAssetManager& operator=(const AbstractAssetManager&) = delete;

    /// Loads assets.json into the list; a missing or malformed file leaves the
    /// list as it is. Does not wake the worker.
    void reload();
    /// Replaces the list when it differs from the held one (in any order):
    /// stores assets.json, purges files of assets no longer listed and wakes the
    /// worker. Throws vela::InputOutputException, list unchanged, when
    /// assets.json cannot be written.
    void setAssets(const std::vector<Asset>& assets);
    /// An asset record of this manager's list from JSON (Asset::fromJson with
    /// the manager's reserved name).
    Asset parseAsset(const Poco::JSON::Object::Ptr& object) const;

    /// The enabled flag of the first asset with `id`; false when not listed.
    bool isEnabled(const std::string& id) const;
    /// Writes the first asset with `id`'s flag and volume through the outputs
    /// given; false, nothing written, when not listed.
    bool getAssetInfo(const std::string& id, bool* enabled, int* volume) const;
    /// The path {data directory}/{id} as a URI; takes no lock.
    Poco::URI getAssetUri(const std::string& id) const;

    const std::string& dataDirectory() const noexcept { return dataDir; }
    const std::string& configurationDirectory() const noexcept { return confDir; }
    std::vector<Asset> getAssets() const;

protected:
    /// Makes the folders and starts the worker. `dataDirOverride` replaces
    /// {data dir}/{name}/data; `reservedId` names a file of the data folder that
    /// no asset may take.
    AbstractAssetManager(const std::string& name, const std::string& dataDirOverride, Device& device,
                         std::shared_ptr<Storage> storage, const std::string& reservedId, AssetWorkerTiming timing);

    /// Called under the mutex after an accepted change; may throw.
    virtual void onAssetsChanged(const std::vector<Asset>& assets);
    /// Called under the mutex after reload took a list from assets.json.
    virtual void onReloaded(const std::vector<Asset>& assets);
    virtual void buildDownloadUri(Poco::URI& uri, const std::string& id) = 0;
    /// The download path for `id` below the portal's host: `prefix` + id.
    void buildPortalUri(Poco::URI& uri, const std::string& prefix, const std::string& id) const;
    /// Stops and joins the worker, cutting a download in progress; subclasses
    /// call it first in their destructors, so that the worker never calls into
    /// a half-destroyed object.
    void stopWorker();

    Poco::Logger& log;

private:
    enum class Outcome { DONE, NO_SPACE };

    void worker();
    bool findNextUnavailable(std::size_t start, Asset& out);
    Outcome download(const Asset& asset, const std::string& apiKey);
    bool enoughSpace(const Asset& asset, std::uint64_t& limit);
    void store(const Asset& asset, const std::string& tempPath, const std::string& digest);
    void purgeOrphans(const std::vector<Asset>& assets);
    bool stopping();

    Device& device;
    std::shared_ptr<Storage> storage;
    const std::string reservedId;
    const AssetWorkerTiming timing;
    std::string baseDir;
    std::string confDir;
    std::string dataDir;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set under mutex (no lost wake-up); the download reads it without.
    std::atomic<bool> stop{false};
    /// Cut with `stop`; never withdrawn.
    vela::HttpCut downloadCut;
    std::vector<Asset> assets; // Protected by mutex.
    std::thread thread;
};
