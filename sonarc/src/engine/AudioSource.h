#pragma once

#include "engine/AudioSourceState.h"
#include "engine/EngineClock.h"

#include "common/InOrderJobs.h"

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
}
namespace vela {
class FrameSink;
}

/// A source's queue for its blocking work (probes, opens, tear-downs), on the
/// shared executor "src-io", so that the source's 100 ms step never waits on
/// the network or on a thread. The executor is joined by
/// vela::Executors::shutdown() at the end of main.
InOrderJobs sourceJobQueue();

/// Base of every playable source. It owns the life cycle (the five states,
/// the hand-over of the sink, the suspension deadline, the state callback);
/// subclasses do the work behind the virtual operations. A source owns no
/// thread: the SourceManager opens, drives (process every 100 ms) and closes
/// it, the MixingEngine plays it into its track and closes it on a stop.
///
/// Lock order: SourceManager, MixingEngine, then `mutex`. A source calls into
/// neither while it holds `mutex`, except through the state callback, which
/// only queues work.
class AudioSource : public vela::ObjectBase {
public:
    using StateCallback = std::function<void()>;

    /// Destroying does not close: a subclass that holds open resources closes
    /// itself first. Must not block (it may run under the SourceManager's lock).
    ~AudioSource() override;

    /// Periodic maintenance (every 10 s), called without any lock held.
    virtual void refresh();
    /// What plays at this moment, or ""; any thread, no lock held by the caller.
    virtual std::string getActiveResourceUrl() = 0;
    /// Audio buffered ahead, in 1/scale s (for a CLOSING source: what is left).
    virtual std::int64_t getBufferLevel(int scale) = 0;
    /// Capacity of that buffer in 1/scale s; 0 when there is none to report.
    virtual std::int64_t getBufferSize(int scale) = 0;
    /// Gain factor applied on top of the track gain, read when the track starts.
    virtual double getGainMask();

    AudioSourceState getState() const noexcept { return state.load(); }
    /// Set once, before anyone drives the source.
    void setStateCallback(StateCallback callback);
    /// open refuses until this moment has passed.
    void suspendUntil(EngineTimePoint until);

    /// CLOSED -> OPENING and openImpl; E_NOTREADY while suspended (nothing
    /// changes), E_BADSTATE in any state but CLOSED. Takes `mutex`.
    vela::ReturnCode open();
    /// READY -> RUNNING when startPlayback succeeds, else closes; returns the
    /// result of startPlayback, or E_BADSTATE unless READY. Takes `mutex`.
    vela::ReturnCode play(std::shared_ptr<vela::FrameSink> sink);
    /// closeLocked under `mutex`.
    AudioSourceState close();

    /// The following three: caller holds `mutex`.
    AudioSourceState setReady();
    AudioSourceState setClosing();
    /// CLOSED, then the callback, closeImpl, a flush of the sink and its
    /// release. Does nothing on a CLOSED source.
    AudioSourceState closeLocked();

    const std::string& getUrl() const noexcept { return url; }

    /// Guards the state changes, the sink and the subclass state that process
    /// touches. Held by the SourceManager's task around process().
    std::mutex mutex;

    /// The 100 ms step; caller holds `mutex`, `current` read under it.
    virtual void process(AudioSourceState current);

protected:
    /// Object name and logger "src." + name; the logger is not owned.
    AudioSource(std::string url, const vela::FrameFormat& outputFormat, const std::string& name);

    /// Called by open with `mutex` held and the state OPENING; returns at once
    /// (the opening goes on in process). A failure changes no state.
    virtual vela::ReturnCode openImpl() = 0;
    /// Called by closeLocked with `mutex` held and the state CLOSED, before
    /// the sink is flushed: must not wait for a writer blocked in the sink.
    virtual void closeImpl() = 0;
    /// Called by play with `mutex` held, in READY, the sink stored.
    virtual vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) = 0;

    /// Caller holds `mutex`. Logs, stores, then calls the callback; a
    /// same-state change logs at NOTICE and calls nothing.
    void setState(AudioSourceState next);
    /// Caller holds `mutex`. Calls the callback without a change of state.
    void notifyStateCallback();

    Poco::Logger& logger;
    const std::string url;
    const vela::FrameFormat outputFormat;
    /// Written under `mutex`, read without it by the SourceManager and the
    /// MixingEngine.
    std::atomic<AudioSourceState> state{AudioSourceState::CLOSED};
    /// Written by the SourceManager without `mutex`, read by open.
    std::atomic<EngineTimePoint> suspendedUntil{EngineTimePoint{}};
    StateCallback stateCallback;
    std::shared_ptr<vela::FrameSink> sink; // Protected by mutex
};
