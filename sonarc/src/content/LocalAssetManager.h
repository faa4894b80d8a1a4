#pragma once

#include "content/AbstractAssetManager.h"

/// The assets that actions play and bundles pick from: {data dir}/assets,
/// downloaded from /api/v2/device/asset/{id}.
class LocalAssetManager : public AbstractAssetManager {
public:
    LocalAssetManager(Device& device, std::shared_ptr<Storage> storage, AssetWorkerTiming timing = tableTiming());
    ~LocalAssetManager() override;

    /// The waits of the timings table.
    static AssetWorkerTiming tableTiming();

protected:
    void buildDownloadUri(Poco::URI& uri, const std::string& id) override;
};

std::unique_ptr<LocalAssetManager> createLocalAssetManager(Device& device, std::shared_ptr<Storage> storage);
