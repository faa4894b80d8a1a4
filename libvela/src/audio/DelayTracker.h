#pragma once

#include <cstdint>
#include <optional>

namespace Poco {
class Logger;
}

namespace vela {

/// Holds a buffered duration at a target: levels are summed packet by packet
/// and, once the clock has passed the next whole second, averaged into a
/// compensation step. While the drift is `maxDriftMs` or more the level is out
/// of sync (the owner mutes); steps are larger then. Logs the changes of the
/// sync state. One thread feeds it.
class DelayTracker {
public:
    struct Evaluation {
        /// Milliseconds to add (negative: to remove), at every evaluation.
        int stepMs;
        /// The sync state changed with this evaluation (see isOutOfSync()).
        bool syncChanged;
    };

    explicit DelayTracker(Poco::Logger& logger);

    /// Adds one level; evaluates when `nowMs` is past the next check, which
    /// then advances by whole seconds up to `nowMs`.
    std::optional<Evaluation> addLevel(long long levelMs, std::int64_t nowMs, int targetMs, int maxDriftMs);
    bool isOutOfSync() const noexcept { return outOfSync; }
    /// Out of sync again, as at the start; the sums and the clock stay.
    void resetSync() noexcept { outOfSync = true; }

private:
    Poco::Logger& logger;
    bool outOfSync = true;
    std::int64_t nextCheckMs = 1000;
    std::int64_t levelSumMs = 0;
    int levelCount = 0;
};

} // namespace vela
