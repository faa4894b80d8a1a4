#pragma once

#include "engine/EngineClock.h"

#include <chrono>

namespace sonarc::test {

/// Replaces the engine's steady clock while it lives; time moves only by
/// advance(). It starts far from the clock's epoch, as the real one does.
/// One at a time.
class FakeEngineClock {
public:
    FakeEngineClock();
    ~FakeEngineClock();
    FakeEngineClock(const FakeEngineClock&) = delete;
    FakeEngineClock& operator=(const FakeEngineClock&) = delete;

    void advance(std::chrono::milliseconds by);
    static EngineTimePoint now();
};

} // namespace sonarc::test
