/*
 * Installs a file-wide atomic nanosecond count as the engine's clock for the object's lifetime, so
 * engine threads can read it while a test advances it.
 */
#include "engine/FakeEngineClock.h"

#include <atomic>
#include <cstdint>

namespace sonarc::test {

namespace {

std::atomic<std::int64_t> fakeNanos{0};

} // namespace

FakeEngineClock::FakeEngineClock() {
    // Set before the clock is installed, so no reader gets the time an earlier object left behind.
    fakeNanos = std::chrono::nanoseconds(std::chrono::hours(1000)).count();
    setEngineClock(&FakeEngineClock::now);
}

FakeEngineClock::~FakeEngineClock() {
    setEngineClock(nullptr);
}

void FakeEngineClock::advance(std::chrono::milliseconds by) {
    fakeNanos += std::chrono::nanoseconds(by).count();
}

EngineTimePoint FakeEngineClock::now() {
    return EngineTimePoint(std::chrono::nanoseconds(fakeNanos.load()));
}

} // namespace sonarc::test
