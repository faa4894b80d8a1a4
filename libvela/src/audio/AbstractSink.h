#pragma once

// Writing a stage:
// - The public class derives from ObjectBase and the handles it offers (FrameSink,
//   FrameSource, PacketSink, PacketSource) and owns an `Impl` that derives from
//   the matching FrameSinkImpl/FrameSourceImpl (PacketSinkImpl/PacketSourceImpl).
// - A filter sets `sourceSide = this` in its Impl, so drain and flush travel on.
// - The facade's constructor calls setFrameSinkImpl(impl.get()) (and its kin) in its
//   body, after the base constructors have run.
// - The handle holds the guard around Impl::writeFrame/writePacket; an Impl that blocks
//   in there (full buffer, held writer) waits inside a GuardPause, so that drains,
//   flushes and other writers get in meanwhile, and refuses the write when resume()
//   finds the sink STOPPED.

#include "VelaExport.h"
#include "audio/SinkState.h"

#include <atomic>
#include <exception>
#include <mutex>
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
/// found STOPPED, before it returns (GuardPause does both).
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

    /// A writer's entry: spins while BUSY, and while a drain, flush or mode
    /// change waits for the guard. True once this thread holds BUSY; false
    /// when STOPPED.
    bool enterGuard() noexcept;
    /// The entry of a drain, flush or mode change: writers give way to it, so
    /// one that is back at the guard as soon as it left it cannot starve it.
    bool enterGuardAhead() noexcept;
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

private:
    bool spinForGuard() noexcept;

    /// Drains, flushes and mode changes waiting for the guard.
    std::atomic<int> waitingAhead{0};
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

/// Gives a held guard up (BUSY -> IDLE) for a blocking wait and holds it
/// again by resume(), or when the scope ends without resume(). Leaving the
/// scope by an exception does not take it back: the handle finds it released.
class GuardPause {
public:
    /// Finding STOPPED instead of BUSY is accepted when `acceptStopped`;
    /// anything else throws as leaveGuard() does.
    explicit GuardPause(AbstractSink& sink, bool acceptStopped = true)
        : sink(sink),
          exceptionsAtStart(std::uncaught_exceptions()) {
        sink.leaveGuard(SinkState::IDLE, acceptStopped);
    }
    ~GuardPause() {
        if (!resumed && std::uncaught_exceptions() == exceptionsAtStart) {
            sink.enterGuard();
        }
    }
    GuardPause(const GuardPause&) = delete;
    GuardPause& operator=(const GuardPause&) = delete;

    /// True once the guard is held again; false when the sink was found
    /// STOPPED (drained or flushed meanwhile).
    bool resume() noexcept {
        resumed = true;
        return sink.enterGuard();
    }
    /// The same with `lock` released while spinning, and held again on return:
    /// the guard's holder may be a writer waiting for that mutex.
    bool resume(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const bool entered = resume();
        lock.lock();
        return entered;
    }

private:
    AbstractSink& sink;
    const int exceptionsAtStart;
    bool resumed = false;
};

} // namespace vela
