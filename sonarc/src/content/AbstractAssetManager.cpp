/*
 * Keeps a folder of asset files in step with a configured list. setAssets saves a changed list,
 * purges files it no longer names and wakes the worker thread; reload brings the saved list back.
 * The worker looks for an entry whose file is missing or does not fit, downloads it to a temporary
 * file, checks it and renames it into place. The list is guarded by one mutex, which the worker
 * holds while it searches but not while it downloads.
 */
#include "content/AbstractAssetManager.h"

#include "common/ExceptionText.h"
#include "common/RenameWriter.h"
#include "content/DigestFileSink.h"
#include "platform/Device.h"

#include "HttpMethod.h"
#include "JsonUtil.h"
#include "QuotedText.h"
#include "ReturnCode.h"

#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Written by setAssets; reload merely warns when a file has another number and still tries its
// entries.
const int kPersistencyVersion = 1;

// A file that cannot be opened gives empty text and no error, so callers treat a missing file and
// an empty one alike.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// "sonarc-" and the last three octets of "xx:xx:xx:xx:xx:xx".
std::string userAgentFor(const std::string& mac) {
    std::string agent = "sonarc-";
    // The offsets at which the last three octets start: "00:11:22:aa:bb:cc" gives "sonarc-aabbcc".
    // The length test skips octets a short address lacks, where substr could throw.
    for (const std::size_t at : {9, 12, 15}) {
        if (mac.size() >= at + 2) {
            agent += mac.substr(at, 2);
        }
    }
    return agent;
}

/// Makes a rename in `path` durable.
void syncFolder(const std::string& path) {
    // A rename is recorded in the folder, so the folder itself has to be synced. This is best
    // effort: a folder that cannot be opened is skipped and the rename stands.
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

// An override moves the data folder alone; the list and the .md5 files stay below the device's
// data directory.
AbstractAssetManager::AbstractAssetManager(const std::string& name, const std::string& dataDirOverride, Device& device,
                                           std::shared_ptr<Storage> storage, const std::string& reservedId,
                                           AssetWorkerTiming timing)
    : log(Poco::Logger::get("assets." + name)),
      device(device),
      storage(std::move(storage)),
      reservedId(reservedId),
      timing(timing),
      baseDir(device.getDataDir() + "/" + name),
      confDir(baseDir + "/conf"),
      dataDir(dataDirOverride.empty() ? baseDir + "/data" : dataDirOverride) {
    fs::create_directories(dataDir);
    fs::create_directories(confDir);
    // Started last, since the worker uses the folders straight away and a throwing
    // create_directories would otherwise leave a running thread behind.
    thread = std::thread([this] { worker(); });
}

AbstractAssetManager::~AbstractAssetManager() {
    stopWorker();
}

// May be called more than once: after the first join the thread is no longer joinable, and later
// calls, the destructor's included, return at once.
void AbstractAssetManager::stopWorker() {
    if (!thread.joinable()) {
        return;
    }
    poco_information(log, "stopping worker...");
    {
        // Set under the mutex so that the worker, which tests the flag under it before sleeping,
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        wake.notify_all();
    }
    // Ends a transfer under way, so that the join need not wait for the whole download.
    downloadCut.cut();
    thread.join();
    poco_information(log, "worker is stopped.");
}

bool AbstractAssetManager::stopping() {
    return stop.load();
}

Asset AbstractAssetManager::parseAsset(const Poco::JSON::Object::Ptr& object) const {
    return Asset::fromJson(object, reservedId);
}

// Replaces the list with the saved one. A file that cannot be read as a whole leaves the current
// list untouched, while a single bad entry is logged and left out.
void AbstractAssetManager::reload() {
    poco_information(log, "loading from persistency...");
    const Poco::JSON::Object::Ptr root = vela::jsonParse(readWholeFile(confDir + "/assets.json"));
    Poco::JSON::Array::Ptr array;
    int version = 0;
    try {
        if (root) {
            version = root->get("persistencyVersion").convert<int>();
            array = root->getArray("assets");
        }
    } catch (const Poco::Exception&) {
        // Also reached when the version is missing or not a number: the entries are then not used
        // at all.
        array = nullptr;
    }
    if (!array) {
        poco_warning(log, "could not load assets config from persistency");
        return;
    }
    if (version != kPersistencyVersion) {
        poco_warning_f1(log, "unknown persistency version: %d", version);
    }
    std::vector<Asset> loaded;
    for (std::size_t i = 0; i < array->size(); ++i) {
        try {
            loaded.push_back(parseAsset(array->getObject(static_cast<unsigned>(i))));
        } catch (const std::exception& e) {
            // The entry may be no object at all; getObject then gives null and the raw value is
            // logged instead.
            const Poco::JSON::Object::Ptr element = array->getObject(static_cast<unsigned>(i));
            const Poco::Dynamic::Var value = array->get(static_cast<unsigned>(i));
            const std::string text =
                element ? vela::jsonToString(element, 4) : (value.isEmpty() ? "null" : value.toString());
            poco_error_f2(log, "failed to load asset from JSON: msg='%s' jsonObj is %s",
                          vela::quotedText(exceptionText(e)), vela::quotedText(text));
        }
    }
    // Parsing is finished by now, so readers wait just for the swap and the hook.
    std::lock_guard<std::mutex> lock(mutex);
    assets = std::move(loaded);
    onReloaded(assets);
}

// Compares the new list with the current one regardless of order. A difference is saved to disk
// first and then applied, all under the mutex, so readers see either the old list or the new one.
void AbstractAssetManager::setAssets(const std::vector<Asset>& newAssets) {
    std::lock_guard<std::mutex> lock(mutex);
    bool differ = false;
    if (assets.size() != newAssets.size()) {
        poco_information_f2(log, "assets changed: lists have different size (current=%z new=%z).", assets.size(),
                            newAssets.size());
        differ = true;
    } else {
        // Each match is taken out of a copy, so duplicates count. Current A, A, B against new A,
        // B, B: the first A and B match, A is left, and the second B is reported as new. Comparing
        // by mere presence would find no difference.
        std::vector<Asset> left = assets;
        for (const Asset& asset : newAssets) {
            const auto found = std::find(left.begin(), left.end(), asset);
            if (found == left.end()) {
                poco_information_f1(log, "changes detected: asset '%s' is new.", vela::quotedText(asset.id));
                differ = true;
                break;
            }
            left.erase(found);
        }
        if (!left.empty()) {
            poco_information(log, "changes detected: some assets were removed");
            differ = true;
        }
    }
    if (!differ) {
        poco_information(log, "No changes detected. exit.");
        // Derived files (the fallback playlist) are mended even so.
        onAssetsChanged(assets);
        return;
    }

    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const Asset& asset : newAssets) {
        array->add(asset.toJson());
    }
    Poco::JSON::Object::Ptr root = new Poco::JSON::Object;
    root->set("persistencyVersion", kPersistencyVersion);
    root->set("assets", array);
    // Saved before anything else changes: when the write fails, the exception reaches the caller
    // with the old list still in use and no file purged.
    try {
        writeFileByRename(confDir + "/assets.json", vela::jsonToString(root, 4));
    } catch (const std::exception& e) {
        poco_error_f1(log, "failed to store asset list: %s", vela::quotedText(exceptionText(e)));
        throw;
    }
    assets = newAssets;
    purgeOrphans(assets);
    // Ends the worker's idle wait, so new entries are fetched without waiting out the idle time.
    wake.notify_all();
    onAssetsChanged(assets);
}

// Called by setAssets with the mutex held, so an implementation must use the list it is given:
// getAssets, getAssetInfo or isEnabled would lock the mutex again.
void AbstractAssetManager::onAssetsChanged(const std::vector<Asset>&) {}

// Called by reload under the same lock, so the same restriction holds.
void AbstractAssetManager::onReloaded(const std::vector<Asset>&) {}

// Removes the files in the data folder whose names are not ids in `kept`. Folders are passed over,
// which spares "tmp" with a download in progress.
void AbstractAssetManager::purgeOrphans(const std::vector<Asset>& kept) {
    poco_debug(log, "cleaning up orphaned assets...");
    for (const fs::directory_entry& entry : fs::directory_iterator(dataDir)) {
        std::error_code error;
        if (!entry.is_regular_file(error)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        // The reserved file stays although the list does not name it.
        if (name == reservedId) {
            continue;
        }
        const bool listed =
            std::any_of(kept.begin(), kept.end(), [&name](const Asset& asset) { return asset.id == name; });
        if (listed) {
            continue;
        }
        poco_information_f1(log, "asset '%s' became orphaned. Purging it.", vela::quotedText(name));
        // The stored digest goes only after its file has really been removed, so a file that could
        // not be deleted keeps it.
        if (fs::remove(entry.path(), error) && !error) {
            fs::remove(confDir + "/" + name + ".md5", error);
        }
    }
}

bool AbstractAssetManager::isEnabled(const std::string& id) const {
    bool enabled = false;
    return getAssetInfo(id, &enabled, nullptr) && enabled;
}

// Either pointer may be null when the caller does not need that value. For an unknown id both
// targets keep their old contents; with duplicate ids the first entry counts.
bool AbstractAssetManager::getAssetInfo(const std::string& id, bool* enabled, int* volume) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Asset& asset : assets) {
        if (asset.id == id) {
            if (enabled != nullptr) {
                *enabled = asset.enabled;
            }
            if (volume != nullptr) {
                *volume = asset.volume;
            }
            return true;
        }
    }
    return false;
}

std::vector<Asset> AbstractAssetManager::getAssets() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, which the caller can read without the mutex while setAssets replaces the
    // list.
    return assets;
}

namespace {

/// setPath decodes what it is given: encoded first, "a%20b" stays "a%20b".
void setLiteralPath(Poco::URI& uri, const std::string& path) {
    std::string encoded;
    Poco::URI::encode(path, "", encoded);
    uri.setPath(encoded);
}

} // namespace

// Just builds the path; whether the file has been downloaded is not checked.
Poco::URI AbstractAssetManager::getAssetUri(const std::string& id) const {
    Poco::URI uri;
    setLiteralPath(uri, dataDir + "/" + id);
    return uri;
}

void AbstractAssetManager::buildPortalUri(Poco::URI& uri, const std::string& prefix, const std::string& id) const {
    const Poco::URI portal(device.getPortalUrl());
    uri = Poco::URI();
    // The websocket scheme picks the matching web scheme: "ws" gives "http", anything else
    // "https". Host and port are kept, while the portal URL's own path and query are left behind.
    uri.setScheme(portal.getScheme() == "ws" ? "http" : "https");
    uri.setHost(portal.getHost());
    uri.setPort(portal.getPort());
    setLiteralPath(uri, prefix + id);
}

// Finds the first entry from `start` on whose file needs a download and copies it to `out`. The
// caller holds the mutex. The tests run from cheap to dear: existence, size, then digest.
bool AbstractAssetManager::findNextUnavailable(std::size_t start, Asset& out) {
    for (std::size_t i = start; i < assets.size(); ++i) {
        const Asset& asset = assets[i];
        const std::string path = dataDir + "/" + asset.id;
        std::error_code error;
        if (!fs::exists(path, error)) {
            poco_information_f1(log, "asset '%s' is missing", vela::quotedText(asset.id));
            out = asset;
            return true;
        }
        const std::uint64_t localSize = fs::file_size(path, error);
        // A configured size of 0 means unknown and is not compared. With a known size, a failure
        // to read the local one counts as a mismatch.
        if (asset.size != 0 && (error || localSize != asset.size)) {
            const std::size_t configured = asset.size;
            poco_information_f3(log, "asset '%s' has size mismatch: local=%?u conf=%z", vela::quotedText(asset.id),
                                localSize, configured);
            out = asset;
            return true;
        }
        // Uses the digest noted by store() at download time, so the asset itself is not read again
        // on every scan.
        if (!md5Matches(asset.md5, readWholeFile(confDir + "/" + asset.id + ".md5"))) {
            poco_notice_f1(log, "asset '%s' has wrong md5 cksum", vela::quotedText(asset.id));
            out = asset;
            return true;
        }
    }
    return false;
}

void AbstractAssetManager::worker() {
    poco_information(log, "worker thread started.");
    {
        std::error_code error;
        // Clears out what an interrupted run left half downloaded. Errors are ignored here; a
        // missing folder shows up later as a failed download.
        fs::remove_all(dataDir + "/tmp", error);
        fs::create_directories(dataDir + "/tmp", error);
    }
    long cursor = -1;
    while (!stopping()) {
        const auto start = static_cast<std::size_t>(cursor + 1);
        Asset asset;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The entry is copied out under the lock, so setAssets can replace the list while the
            // download runs.
            found = findNextUnavailable(start, asset);
        }
        const std::string apiKey = device.apiKey.get();
        if (found && !apiKey.empty()) {
            if (download(asset, apiKey) == Outcome::NO_SPACE) {
                std::unique_lock<std::mutex> lock(mutex);
                // The cursor stays put, so the same search is repeated after the wait. The
                // predicate looks at the stop flag alone: a notification from setAssets does not
                // end this wait early.
                wake.wait_for(lock, timing.noSpaceWait, [this] { return stop.load(); });
            } else {
                // Moves on by one after each attempt, successful or not, so a failing asset cannot
                // hold the worker in a tight loop: a list of three entries allows three attempts
                // before it sleeps.
                cursor = static_cast<long>(start);
            }
        } else {
            poco_debug(log, "end of unavailable list OR empty API key. worker will sleep");
            std::unique_lock<std::mutex> lock(mutex);
            // Tested under the mutex because the wait has no predicate: a stop announced just
            // before it would otherwise be slept through until the idle time ends. Without the
            // predicate, a notification from setAssets is enough to start a new scan.
            if (!stop) {
                wake.wait_for(lock, timing.idleWait);
            }
            cursor = -1;
        }
    }
    poco_information(log, "worker thread bailing out.");
}

// With 500 bytes available and a reserve of 100, an asset of 400 fits and one of 401 does not; for
// an unknown size (0) `limit` becomes 400. The first comparison keeps the unsigned subtraction
// from wrapping below zero. A failed query counts as no space.
bool AbstractAssetManager::enoughSpace(const Asset& asset, std::uint64_t& limit) {
    std::error_code error;
    const fs::space_info space = fs::space(storage->path, error);
    const std::uint64_t available = error ? 0 : space.available;
    if (available <= storage->reserve || (asset.size != 0 && asset.size > available - storage->reserve)) {
        poco_warning(log, "There's no space available to proceed with download!");
        return false;
    }
    limit = asset.size != 0 ? asset.size : available - storage->reserve;
    return true;
}

// Fetches one asset into "tmp", checks it and passes it to store(). DONE means just that the
// attempt is over: after a failure a later scan finds the asset unavailable again. NO_SPACE is
// kept apart so that the worker waits before retrying.
AbstractAssetManager::Outcome AbstractAssetManager::download(const Asset& asset, const std::string& apiKey) {
    std::uint64_t limit = 0;
    if (!enoughSpace(asset, limit)) {
        return Outcome::NO_SPACE;
    }
    poco_information_f1(log, "downloading asset '%s'...", vela::quotedText(asset.id));
    const std::string tempPath = dataDir + "/tmp/" + asset.id;
    std::string failure;
    std::string digest;
    try {
        Poco::URI uri;
        buildDownloadUri(uri, asset.id);
        const std::string mac = device.getMacAddress();
        const std::map<std::string, std::string> headers{
            {"X-Sonarc-ApiKey", apiKey}, {"X-Sonarc-MacAddress", mac}, {"User-Agent", userAgentFor(mac)}};
        // The sink yields the digest and the byte count along with the file, so checking needs no
        // second read. It is given the stop flag through the callback.
        DigestFileSink sink(tempPath, [this] { return stopping(); });
        std::ostream out(&sink);
        const vela::ReturnCode result =
            vela::HttpMethod::get(uri, out, headers, limit, timing.stepTimeout, &downloadCut);
        if (result != vela::ReturnCode::OK) {
            sink.discard();
            poco_notice_f2(log, "failed to download '%s' result='%s'", vela::quotedText(asset.id), result.text);
            return Outcome::DONE;
        }
        failure = sink.finish(out.good());
        digest = sink.digest();
        if (failure.empty() && asset.size != 0 && sink.bytes() != asset.size) {
            failure = Poco::format("size %?u differs from %u", sink.bytes(), static_cast<unsigned>(asset.size));
        }
        // Compared only when the configured value has the form of an MD5; otherwise the download
        // is accepted on its size.
        if (failure.empty() && isWellFormedMd5(asset.md5) && !md5Matches(asset.md5, digest)) {
            failure = "md5 " + digest + " differs from " + asset.md5;
        }
    } catch (const std::exception& e) {
        std::error_code error;
        fs::remove(tempPath, error);
        poco_notice_f2(log, "failed to download '%s' result='%s'", vela::quotedText(asset.id),
                       vela::quotedText(exceptionText(e)));
        return Outcome::DONE;
    }
    if (!failure.empty()) {
        std::error_code error;
        // Just the temporary file goes; a file already present under the asset's final name is
        // left as it was.
        fs::remove(tempPath, error);
        poco_notice_f2(log, "asset '%s' failed verification: %s", vela::quotedText(asset.id), failure);
        return Outcome::DONE;
    }
    store(asset, tempPath, digest);
    return Outcome::DONE;
}

void AbstractAssetManager::store(const Asset& asset, const std::string& tempPath, const std::string& digest) {
    try {
        const std::string path = dataDir + "/" + asset.id;
        fs::rename(tempPath, path);
        syncFolder(dataDir);
        poco_information_f2(log, "asset '%s' was downloaded. md5=%s", vela::quotedText(asset.id), digest);
        // Written after the file is in place. If the power fails in between, the digest is old or
        // missing and the next scan can fetch the asset again; the other way round, a new digest
        // could vouch for an old file of the same size.
        writeFileByRename(confDir + "/" + asset.id + ".md5", digest);
    } catch (const std::exception& e) {
        std::error_code error;
        // Does nothing when the rename had already succeeded: the asset then stays, without its
        // new digest.
        fs::remove(tempPath, error);
        poco_error_f2(log, "failed to store asset '%s': %s", vela::quotedText(asset.id),
                      vela::quotedText(exceptionText(e)));
    }
}
