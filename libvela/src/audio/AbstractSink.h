#pragma once

#include "VelaExport.h"
#include "audio/SinkState.h"

#include <atomic>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

namespace vela {

class AbstractSource;

/// Sink side of a stage: the busy-state guard and the drain and flush protocol
/// shared by frame and packet sinks. Owned by the component that embeds it.
///
/// The guard admits one thread at a time into a write, drain, flush or guarded
/// control call; the others spin. It is not re-entrant. An implementation that
/// gives the guard up while it waits inside a write must hold it again, or have
/// found STOPPED, before it returns or throws.
class VELA_API AbstractSink {
public:
    AbstractSink(const std::string& name, Poco::Logger* logger);
    virtual ~AbstractSink();

    AbstractSink(const AbstractSink&) = delete;
    AbstractSink& operator=(const AbstractSink&) = delete;

    /// Finish what the stage still holds and pass it on (runs once, already STOPPED).
    virtual void drain() = 0;
    /// Drop what the stage holds (runs once, after the sinks below were flushed).
    virtual void flush() = 0;

    /// Spins while BUSY. True once this thread holds BUSY; false when STOPPED.
    bool enterGuard() noexcept;
    /// BUSY -> target. Finding STOPPED is accepted when `acceptStopped`;
    /// anything else throws std::runtime_error "sink was not BUSY" and leaves
    /// the state as found.
    void leaveGuard(SinkState target, bool acceptStopped);
    /// BUSY -> target when the state is still BUSY; never throws. Used when an
    /// implementation's operation threw, so the guard never stays BUSY.
    void releaseGuard(SinkState target) noexcept;
    SinkState getState() const noexcept { return state.load(); }

    /// The handles' drain and flush: drain top-down (this stage, then the
    /// sinks below when `propagate`), flush bottom-up (the sinks below, then
    /// this stage); each runs the implementation at most once.
    void drainGuarded(bool propagate);
    void flushGuarded();

    Poco::Logger* logger;
    /// Source part of the same stage for a filter, null for a terminal sink;
    /// carries drain and flush down the chain. Set while the stage is built.
    AbstractSource* sourceSide = nullptr;
    std::string name;
    std::atomic<SinkState> state{SinkState::IDLE};
    std::atomic<bool> flushed{false};
    /// Last thread that entered the guard.
    std::atomic<std::thread::id> writerThread{};
};

/// Releases a held guard towards `target` when the scope is left by an
/// exception (or without disarm()): decided so that a throwing implementation
/// never leaves a sink BUSY for good.
class VELA_API GuardRelease {
public:
    GuardRelease(AbstractSink& sink, SinkState target) noexcept : sink(sink), target(target) {}
    ~GuardRelease() {
        if (armed) {
            sink.releaseGuard(target);
        }
    }
    GuardRelease(const GuardRelease&) = delete;
    GuardRelease& operator=(const GuardRelease&) = delete;

    void disarm() noexcept { armed = false; }

private:
    AbstractSink& sink;
    SinkState target;
    bool armed = true;
};

} // namespace vela
