#pragma once

#include <chrono>

/// The steady clock of the playback engine's deadlines (source suspensions,
/// out-list expiries). Tests replace it to step time by hand.
using EngineTimePoint = std::chrono::steady_clock::time_point;

EngineTimePoint engineNow();

/// Replaces the clock; nullptr restores the steady clock. Safe while other
/// threads read the clock, but a replacement must outlive its use.
void setEngineClock(EngineTimePoint (*clock)());
