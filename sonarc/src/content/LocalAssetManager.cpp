/*
 * Fits the general asset manager to the assets that actions use: its name, the two waits from the
 * timings table and the portal path for downloads.
 */
#include "content/LocalAssetManager.h"

#include "timings/Timings.h"

LocalAssetManager::LocalAssetManager(Device& device, std::shared_ptr<Storage> storage, AssetWorkerTiming timing)
    : AbstractAssetManager("assets", "", device, std::move(storage), "", timing) {}

AssetWorkerTiming LocalAssetManager::tableTiming() {
    AssetWorkerTiming timing;
    timing.idleWait = timings::get(Timing::assetsIdleWait);
    timing.noSpaceWait = timings::get(Timing::assetsNoSpaceWait);
    return timing;
}

LocalAssetManager::~LocalAssetManager() {
    // Virtual calls from the base reach buildDownloadUri only until this destructor ends, so the
    // worker has to stop here.
    stopWorker();
}

void LocalAssetManager::buildDownloadUri(Poco::URI& uri, const std::string& id) {
    buildPortalUri(uri, "/api/v2/device/asset/", id);
}

std::unique_ptr<LocalAssetManager> createLocalAssetManager(Device& device, std::shared_ptr<Storage> storage) {
    return std::make_unique<LocalAssetManager>(device, std::move(storage));
}
