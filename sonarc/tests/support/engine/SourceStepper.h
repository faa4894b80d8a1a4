#pragma once

#include "engine/AudioSource.h"

#include "Sanitizers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace sonarc::test {

/// The longest step a test allows: a step only starts or reads jobs and never
/// waits on the network (a wait would last a time-out, seconds). Under a
/// sanitizer the work of a step (building a decoder chain) alone takes
/// several times as long, the thread sanitizer's most.
inline constexpr std::chrono::milliseconds kStepBound{vela::test::kThreadSanitized ? 1000
                                                      : vela::test::kSanitized     ? 400
                                                                                   : 100};

/// Drives one source as the manager's task does: every 100 ms, process()
/// with the state read under the source's mutex, on a thread of its own.
/// Keeps the longest step, mutex wait and any other blocking included, but
/// not the time the thread was ready and waited for a core: a machine busy
/// with other work holds threads off, which is no step's doing.
class SourceStepper {
public:
    explicit SourceStepper(std::shared_ptr<AudioSource> source);
    /// Stops stepping and joins.
    ~SourceStepper();
    SourceStepper(const SourceStepper&) = delete;
    SourceStepper& operator=(const SourceStepper&) = delete;

    int steps() const { return stepCount; }
    std::chrono::milliseconds longestStep() const { return std::chrono::milliseconds(longestMs.load()); }

private:
    void run();

    std::shared_ptr<AudioSource> source;
    std::atomic<bool> stopping{false};
    std::atomic<int> stepCount{0};
    std::atomic<long long> longestMs{0};
    std::thread thread;
};

} // namespace sonarc::test
