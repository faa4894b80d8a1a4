#include "audio/AbstractSink.h"

#include "audio/AbstractSource.h"

#include <stdexcept>

namespace vela {

namespace {

// The guard is held only for short overlaps: spin with a pause instruction
// first, then give the core away so a preempted holder can finish.
constexpr int kSpinsBeforeYield = 64;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

} // namespace

AbstractSink::AbstractSink(const std::string& sinkName, Poco::Logger* sinkLogger)
    : logger(sinkLogger),
      name(sinkName) {}

AbstractSink::~AbstractSink() = default;

bool AbstractSink::enterGuard() noexcept {
    int spins = 0;
    while (waitingAhead.load() != 0) {
        if (state.load() == SinkState::STOPPED) {
            return false;
        }
        if (++spins < kSpinsBeforeYield) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
    return spinForGuard();
}

bool AbstractSink::enterGuardAhead() noexcept {
    waitingAhead.fetch_add(1);
    const bool entered = spinForGuard();
    waitingAhead.fetch_sub(1);
    return entered;
}

bool AbstractSink::spinForGuard() noexcept {
    int spins = 0;
    for (;;) {
        SinkState expected = SinkState::IDLE;
        if (state.compare_exchange_strong(expected, SinkState::BUSY)) {
            writerThread.store(std::this_thread::get_id());
            return true;
        }
        if (expected == SinkState::STOPPED) {
            return false;
        }
        if (++spins < kSpinsBeforeYield) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

void AbstractSink::leaveGuard(SinkState target, bool acceptStopped) {
    SinkState expected = SinkState::BUSY;
    if (state.compare_exchange_strong(expected, target)) {
        return;
    }
    if (acceptStopped && expected == SinkState::STOPPED) {
        return;
    }
    throw std::runtime_error("sink was not BUSY");
}

void AbstractSink::releaseGuard(SinkState target) noexcept {
    SinkState expected = SinkState::BUSY;
    state.compare_exchange_strong(expected, target);
}

void AbstractSink::drainGuarded(bool propagate) {
    if (!enterGuardAhead()) {
        return; // drained or flushed before: at most once
    }
    // STOPPED before the stage drains: from here on writers are refused, while
    // the stage may still write what it holds into the sink below.
    leaveGuard(SinkState::STOPPED, false);
    drain();
    if (propagate && sourceSide != nullptr) {
        sourceSide->drainSink(true);
    }
}

void AbstractSink::flushGuarded() {
    if (enterGuardAhead()) {
        bool notFlushed = false;
        flushed.compare_exchange_strong(notFlushed, true);
        leaveGuard(SinkState::STOPPED, false);
    } else {
        // Stopped by a drain: still flush once.
        bool notFlushed = false;
        if (!flushed.compare_exchange_strong(notFlushed, true)) {
            return;
        }
    }
    if (sourceSide != nullptr) {
        sourceSide->flushSink();
    }
    flush();
}

} // namespace vela
