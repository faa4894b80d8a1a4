/*
 * Raises a scan error by notifying the event of the source's own watcher, on the calling thread.
 */
#include "engine/LocalPlaylistAudioSourceTestPeer.h"

#include <Poco/DirectoryWatcher.h>
#include <Poco/Exception.h>

#include <memory>
#include <mutex>

bool LocalPlaylistAudioSourceTestPeer::raiseScanError(LocalPlaylistAudioSource& source, const Poco::Exception& error) {
    std::shared_ptr<Poco::DirectoryWatcher> watcher;
    {
        // The copied pointer keeps the watcher alive through the notification, even if the source
        // drops its own meanwhile.
        std::lock_guard<std::mutex> lock(source.mutex);
        watcher = source.watcher;
    }
    if (!watcher) {
        return false;
    }
    // Outside the source's lock, as on the watcher's thread.
    watcher->scanError.notify(watcher.get(), error);
    return true;
}
