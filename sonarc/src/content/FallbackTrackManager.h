#pragma once

#include "content/AbstractAssetManager.h"

/// The fallback tracks: files in {data dir}/music, downloaded from
/// /api/v2/device/fallback-track/{id}, and the playlist.m3u there that the
/// player's lowest background source plays, one id a line in list order.
class FallbackTrackManager : public AbstractAssetManager {
public:
    static constexpr const char* kPlaylistName = "playlist.m3u";

    FallbackTrackManager(Device& device, std::shared_ptr<Storage> storage, AssetWorkerTiming timing = tableTiming());
    ~FallbackTrackManager() override;

    /// The waits of the timings table.
    static AssetWorkerTiming tableTiming();

protected:
    /// Writes the playlist when it differs from `assets` (deletes it for an
    /// empty list). Throws vela::InputOutputException when it cannot.
    void onAssetsChanged(const std::vector<Asset>& assets) override;

private:
    void writePlaylist(const std::vector<Asset>& assets);
    /// Rewrites the playlist when it differs from the loaded list; a failure is logged.
    void onReloaded(const std::vector<Asset>& assets) override;
    void buildDownloadUri(Poco::URI& uri, const std::string& id) override;
};
