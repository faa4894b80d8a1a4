#pragma once

#include "engine/SourceManager.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// Reaches into a SourceManager (as its friend) to build a scene by hand and
/// run one pass at a time: holders added here get no task and no state
/// callback, and once the timers are stopped only the test starts passes.
class SourceManagerTestPeer {
public:
    explicit SourceManagerTestPeer(SourceManager& manager) : manager(manager) {}

    void stopTimers();
    /// A holder in the wanted list.
    SourceManager::HolderPtr addHolder(const std::shared_ptr<AudioSource>& source, const std::string& name,
                                       int priority, int layer, int trackId = -1, bool noFade = false);
    /// A holder in the out list, expiring at `expiry`.
    SourceManager::HolderPtr addOutHolder(const std::shared_ptr<AudioSource>& source, const std::string& name,
                                          int priority, int layer, int trackId, EngineTimePoint expiry);

    bool masked();
    void setMasked(bool value);
    std::size_t holderCount();
    std::size_t outListCount();
    std::vector<SourceManager::HolderPtr> holdersCopy();
    std::vector<SourceManager::HolderPtr> outListCopy();
    /// Whether the manager's mutex is free at this moment.
    bool mutexFree();
    bool rescanPending() const { return manager.rescanPending; }
    /// Holds the manager's mutex while `fn` runs.
    template <typename Fn> void whileLocked(Fn fn) {
        std::lock_guard<std::mutex> lock(manager.mutex);
        fn();
    }

private:
    SourceManager::HolderPtr makeHolder(const std::shared_ptr<AudioSource>& source, const std::string& name,
                                        int priority, int layer, int trackId, bool noFade);

    SourceManager& manager;
};
