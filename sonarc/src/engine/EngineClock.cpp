/*
 * Reads engine time from the steady clock or from an installed replacement.
 */
#include "engine/EngineClock.h"

#include <atomic>

namespace {

std::atomic<EngineTimePoint (*)()> clockOverride{nullptr};

} // namespace

EngineTimePoint engineNow() {
    // Loaded once, so a concurrent reset cannot null the pointer between check and call.
    const auto clock = clockOverride.load();
    return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

void setEngineClock(EngineTimePoint (*clock)()) {
    clockOverride.store(clock);
}
