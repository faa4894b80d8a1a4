/*
 * Keeps the playlist file in step with the track list. Both list hooks end in writePlaylist, which
 * compares the file's text with the list's and rewrites or deletes the file only where they
 * differ. After a list change a failure reaches the caller; after a reload it goes no further than
 * the log.
 */
#include "content/FallbackTrackManager.h"

#include "common/ExceptionText.h"
#include "common/RenameWriter.h"
#include "timings/Timings.h"
#include "platform/Device.h"

#include "Exception.h"
#include "QuotedText.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Two assets a and b give two lines, each ended by a newline, the last one too.
std::string playlistText(const std::vector<Asset>& assets) {
    std::string text;
    for (const Asset& asset : assets) {
        text += asset.id + "\n";
    }
    return text;
}

/// False when the file cannot be read (it does not exist).
bool readFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

} // namespace

FallbackTrackManager::FallbackTrackManager(Device& device, std::shared_ptr<Storage> storage, AssetWorkerTiming timing)
    : AbstractAssetManager("fallback_tracks", device.getDataDir() + "/music", device, std::move(storage), kPlaylistName,
                           timing) {}

AssetWorkerTiming FallbackTrackManager::tableTiming() {
    AssetWorkerTiming timing;
    timing.idleWait = timings::get(Timing::fallbackTracksIdleWait);
    timing.noSpaceWait = timings::get(Timing::fallbackTracksNoSpaceWait);
    return timing;
}

FallbackTrackManager::~FallbackTrackManager() {
    // Stopped here and not left to the base destructor, where a virtual call no longer reaches
    // buildDownloadUri and the other overrides of this class.
    stopWorker();
}

void FallbackTrackManager::buildDownloadUri(Poco::URI& uri, const std::string& id) {
    buildPortalUri(uri, "/api/v2/device/fallback-track/", id);
}

void FallbackTrackManager::writePlaylist(const std::vector<Asset>& assets) {
    const std::string path = dataDirectory() + "/" + kPlaylistName;
    std::string current;
    const bool exists = readFile(path, current);
    try {
        if (assets.empty()) {
            std::error_code error;
            // remove returns false without an error when the file has gone in the meantime, which
            // is as good as deleted; only a real error throws.
            if (exists && !std::filesystem::remove(path, error) && error) {
                throw vela::InputOutputException("cannot delete '" + path + "': " + error.message());
            }
            return;
        }
        const std::string text = playlistText(assets);
        // Order counts: the same ids in another order are a different text and are written again.
        if (!exists || current != text) {
            writeFileByRename(path, text);
        }
    } catch (const std::exception& e) {
        poco_error_f1(log, "failed to write fallback playlist: %s", vela::quotedText(exceptionText(e)));
        throw;
    }
}

void FallbackTrackManager::onAssetsChanged(const std::vector<Asset>& assets) {
    writePlaylist(assets);
}

void FallbackTrackManager::onReloaded(const std::vector<Asset>& assets) {
    try {
        writePlaylist(assets);
    } catch (const std::exception&) {
        // Logged; the player keeps the playlist it finds.
    }
}
