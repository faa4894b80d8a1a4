/*
 * Turns a stream of buffer levels into one bounded correction about once a second, taken from
 * their average since the last evaluation. The sync flag carries over between evaluations and
 * selects how hard the next step pulls.
 */
#include "audio/DelayTracker.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vela {

namespace {

constexpr int kInSyncMaxStepMs = 3;
constexpr int kOutOfSyncMaxStepMs = 13;

} // namespace

DelayTracker::DelayTracker(Poco::Logger& log) : logger(log) {}

std::optional<DelayTracker::Evaluation> DelayTracker::addLevel(long long levelMs, std::int64_t nowMs, int targetMs,
                                                               int maxDriftMs) {
    levelSumMs += levelMs;
    ++levelCount;
    if (nowMs <= nextCheckMs) {
        return std::nullopt;
    }
    // Whole seconds keep the grid after a gap: with the check at 1000 and nowMs at 3500 it moves
    // to 4000, so the missed seconds give one evaluation.
    while (nextCheckMs < nowMs) {
        nextCheckMs += 1000;
    }
    const long average = std::lround(static_cast<double>(levelSumMs) / levelCount);
    levelSumMs = 0;
    levelCount = 0;
    const int drift = targetMs - static_cast<int>(average);
    // The state from before this evaluation picks the step: a drift of 40 ms gives 10 when out of
    // sync, but 3 in sync, where 20 is clamped.
    const int step = outOfSync ? std::clamp(drift / 4, -kOutOfSyncMaxStepMs, kOutOfSyncMaxStepMs)
                               : std::clamp(drift / 2, -kInSyncMaxStepMs, kInSyncMaxStepMs);
    bool changed = false;
    if (std::abs(drift) < maxDriftMs) {
        if (outOfSync) {
            poco_information_f2(logger, "(re)gained sync. drift=%+?d (max=%d) ms", drift, maxDriftMs);
            outOfSync = false;
            changed = true;
        }
    } else if (!outOfSync) {
        poco_information_f2(logger, "lost sync. drift=%+?d (max=%d) ms", drift, maxDriftMs);
        outOfSync = true;
        changed = true;
    }
    return Evaluation{step, changed};
}

} // namespace vela
