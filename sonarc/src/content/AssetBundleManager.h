#pragma once

#include "content/AssetBundle.h"

#include "ReturnCode.h"

#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}
class LocalAssetManager;

/// The asset bundles, kept in {directory}/asset_bundles.json. One mutex guards
/// the list and the file; it is held for each call's whole work, file writing
/// included, and no other lock is taken under it.
class AssetBundleManager {
public:
    AssetBundleManager(const std::string& directory, const LocalAssetManager& assets);
    ~AssetBundleManager();
    AssetBundleManager(const AssetBundleManager&) = delete;
    AssetBundleManager& operator=(const AssetBundleManager&) = delete;

    /// Loads the file at start-up; errors are logged, bundles loaded before
    /// a bad one stay.
    void reload();
    /// Stores or replaces one bundle from its JSON object: OK (stored,
    /// replaced or unchanged), E_BADVAL (id, type or version unreadable),
    /// E_UNSUPPORTED (no bundle can be built; a stored one with its id goes),
    /// E_IO (the file could not be written; the list stays as it was).
    vela::ReturnCode store(const Poco::JSON::Object::Ptr& object);
    /// Removes the bundles with `id`; true when one was. Throws
    /// vela::InputOutputException, list unchanged, when the file cannot be written.
    bool remove(const std::string& id);
    /// Removes every bundle; throws as remove.
    void removeAll();
    /// The first bundle with `id`, or null.
    std::shared_ptr<AssetBundle> getBundle(const std::string& id) const;
    std::vector<std::shared_ptr<AssetBundle>> getBundles() const;

private:
    /// Writes the file; on failure restores `previous`, logs and throws.
    void save(std::vector<std::shared_ptr<AssetBundle>> previous);

    Poco::Logger& log;
    const LocalAssetManager& assets;
    const std::string path;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<AssetBundle>> bundles; // Protected by mutex.
};
