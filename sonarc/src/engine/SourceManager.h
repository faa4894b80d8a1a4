#pragma once

#include "engine/EngineClock.h"

#include "ScheduledExecutor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

class AudioSource;
class TrackEngine;

/// Layer of a managed source; any other value is kept but never played.
enum SourceLayer : int {
    BG = 0, ///< background: one source plays, chosen by priority
    FG = 1, ///< foreground: plays over the background, which it masks
};

/// The layer's log name: "BG", "FG", or "????".
const char* sourceLayerName(int layer);

/// Decides which of the player's sources play. One holder per source, its
/// priority being its identity; in each layer the ready or running source of
/// highest priority plays, and a playing foreground source masks the
/// background (gain 0). Replaced or removed holders go to an out list, keep
/// playing until a successor plays or they expire (15 s), and are then faded
/// out and closed. Every source is driven by a 100 ms task, refreshed every
/// 10 s, and the whole set is re-evaluated at least once a second and after
/// every change of a source's state.
///
/// Lock order: this manager's mutex, then the engine's, then a source's.
class SourceManager {
public:
    struct SourceHolder {
        /// Cancels the holder's task, waiting for a run under way: never
        /// destroy a holder from its own task.
        ~SourceHolder();

        std::shared_ptr<AudioSource> source;
        int trackId = -1;
        std::string name;
        int priority = 0;
        std::string displayName;
        int layer = BG;
        bool noFade = false;
        /// The largest time point while the holder is wanted.
        EngineTimePoint expiry = EngineTimePoint::max();
        bool stopping = false;
        vela::TaskHandle task;
        std::shared_ptr<vela::ScheduledExecutor> taskExecutor;
    };
    using HolderPtr = std::shared_ptr<SourceHolder>;

    explicit SourceManager(std::shared_ptr<TrackEngine> engine);
    /// Fades out and stops the playing sources (2 s), closes the others and
    /// waits until all are closed; after 10 s it closes what is left itself.
    ~SourceManager();

    SourceManager(const SourceManager&) = delete;
    SourceManager& operator=(const SourceManager&) = delete;

    /// Manages `source` under `priority`, replacing the holder of that
    /// priority. Throws vela::InvalidArgumentsException for a null source.
    void setSource(std::shared_ptr<AudioSource> source, const std::string& name, int priority, int layer, bool noFade);
    /// Moves the holders of `priority` to the out list; false when there was none.
    bool removeSource(int priority);
    /// Keeps the sources of `layer` below `priority` from opening for `ms`;
    /// returns how many. Nothing for ms < 1.
    int disableSourcesBelow(int priority, int ms, int layer);
    /// Called after a pass that brought the background back; set once, right
    /// after construction.
    void setChangeCallback(std::function<void()> callback);

    /// Of the RUNNING holders, the one of highest priority: its name or "NONE".
    std::string getCurrentSourceName();
    std::string getCurrentSourceUrl();
    /// Buffer level of the current source in seconds and in percent of its size.
    void getBufferStatus(double* seconds, double* percent);

    /// Queues an evaluation pass unless one is queued that has not started.
    void rescan();
    /// One evaluation pass (runs as "rescan-task").
    void evaluate();

private:
    friend class SourceManagerTestPeer; // tests build scenes and run single passes

    /// A wanted holder (trackId -1, no task yet).
    static HolderPtr makeHolder(std::shared_ptr<AudioSource> source, const std::string& name, int priority, int layer,
                                bool noFade);
    /// Caller holds mutex.
    void moveToOutList(const HolderPtr& holder);
    std::vector<HolderPtr> runningHolders() const;
    void closeForShutdown(const SourceHolder& holder);
    /// Drops the out-list holders that are CLOSED or stopping.
    void purgeOutList();
    /// Holds down the backgrounds that play out their buffer as a foreground starts.
    void maskDrainingBackgrounds(int fadeRampMs);
    /// Steps 8 and 9 of a pass, and the fade-out and stop they share.
    struct Pass;
    void openOrCloseHolders(Pass& pass);
    void windDownOutList(Pass& pass);
    void fadeOutAndStop(SourceHolder& holder, int fadeRampMs, bool gainAlways);

    Poco::Logger& logger;
    std::mutex mutex;
    bool masked = false; // Protected by mutex
    std::shared_ptr<TrackEngine> engine;
    std::vector<HolderPtr> holders; // Protected by mutex
    std::vector<HolderPtr> outList; // Protected by mutex
    vela::TaskHandle probeTimer;
    std::atomic<bool> rescanPending{false};
    vela::TaskHandle sourcesTimer;
    std::shared_ptr<vela::ScheduledExecutor> executor;
    /// What the sources' state callbacks reach. A stopped source's close can
    /// still be queued on the engine when this manager goes: the destructor
    /// cuts the link, and a late callback finds no manager.
    struct CallbackLink {
        std::mutex mutex;
        SourceManager* manager = nullptr; // Protected by mutex
    };
    std::shared_ptr<CallbackLink> callbackLink = std::make_shared<CallbackLink>();
    std::function<void()> observer;
    std::function<void()> changeCallback;
};
