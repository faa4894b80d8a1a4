/*
 * Works directly on a manager's private lists and flags, taking its mutex for each access. A test
 * stops the timers first, then adds holders and starts passes itself. Since the mutex is not
 * recursive, the calls that lock it must not be made from inside whileLocked().
 */
#include "engine/SourceManagerTestPeer.h"

void SourceManagerTestPeer::stopTimers() {
    // Until both tasks are cancelled, a timed pass could run between two steps of building a
    // scene.
    manager.executor->cancelTask(manager.sourcesTimer, true);
    manager.executor->cancelTask(manager.probeTimer, true);
}

SourceManager::HolderPtr SourceManagerTestPeer::makeHolder(const std::shared_ptr<AudioSource>& source,
                                                           const std::string& name, int priority, int layer,
                                                           int trackId, bool noFade) {
    auto holder = SourceManager::makeHolder(source, name, priority, layer, noFade);
    // Set while the holder is still private to this call, so it needs no lock.
    holder->trackId = trackId;
    return holder;
}

SourceManager::HolderPtr SourceManagerTestPeer::addHolder(const std::shared_ptr<AudioSource>& source,
                                                          const std::string& name, int priority, int layer, int trackId,
                                                          bool noFade) {
    auto holder = makeHolder(source, name, priority, layer, trackId, noFade);
    std::lock_guard<std::mutex> lock(manager.mutex);
    // Appended as it comes, with no sorting by priority or layer, so the order of the calls is the
    // order in the list.
    manager.holders.push_back(holder);
    return holder;
}

SourceManager::HolderPtr SourceManagerTestPeer::addOutHolder(const std::shared_ptr<AudioSource>& source,
                                                             const std::string& name, int priority, int layer,
                                                             int trackId, EngineTimePoint expiry) {
    auto holder = makeHolder(source, name, priority, layer, trackId, false);
    // Filled in before the holder enters the list, so a pass cannot meet it without its expiry.
    // The time is on the engine's clock, the one FakeEngineClock replaces.
    holder->expiry = expiry;
    std::lock_guard<std::mutex> lock(manager.mutex);
    manager.outList.push_back(holder);
    return holder;
}

bool SourceManagerTestPeer::masked() {
    std::lock_guard<std::mutex> lock(manager.mutex);
    return manager.masked;
}

void SourceManagerTestPeer::setMasked(bool value) {
    std::lock_guard<std::mutex> lock(manager.mutex);
    manager.masked = value;
}

std::size_t SourceManagerTestPeer::holderCount() {
    std::lock_guard<std::mutex> lock(manager.mutex);
    return manager.holders.size();
}

std::size_t SourceManagerTestPeer::outListCount() {
    std::lock_guard<std::mutex> lock(manager.mutex);
    return manager.outList.size();
}

std::vector<SourceManager::HolderPtr> SourceManagerTestPeer::holdersCopy() {
    std::lock_guard<std::mutex> lock(manager.mutex);
    // Only the list is copied. The pointers lead to the manager's own holders, whose fields can
    // still change after the lock is gone.
    return manager.holders;
}

std::vector<SourceManager::HolderPtr> SourceManagerTestPeer::outListCopy() {
    std::lock_guard<std::mutex> lock(manager.mutex);
    return manager.outList;
}

bool SourceManagerTestPeer::mutexFree() {
    // A lock that is obtained is released on return, so the answer holds only for that instant.
    // Ask from a thread that does not own the mutex, since trying to lock it again there is
    // undefined.
    std::unique_lock<std::mutex> lock(manager.mutex, std::try_to_lock);
    return lock.owns_lock();
}
