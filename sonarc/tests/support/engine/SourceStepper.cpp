/*
 * Steps a source on its own thread and keeps the longest step.
 */
#include "engine/SourceStepper.h"

#include "CoreWait.h"

#include <mutex>

namespace sonarc::test {

// The thread member is declared last, so the flags and counters exist before run() reads them.
SourceStepper::SourceStepper(std::shared_ptr<AudioSource> driven)
    : source(std::move(driven)),
      thread([this] { run(); }) {}

SourceStepper::~SourceStepper() {
    stopping = true;
    thread.join();
}

void SourceStepper::run() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    while (!stopping) {
        // Advances from the planned time, not the actual one: after a 250 ms step the missed steps
        // follow without a pause.
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        // Taken before the lock, so waiting for the mutex counts towards the step.
        const auto heldOffBefore = vela::test::coreWait();
        {
            std::lock_guard<std::mutex> lock(source->mutex);
            source->process(source->getState());
        }
        const auto heldOff = vela::test::coreWait() - heldOffBefore;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start - heldOff).count();
        if (ms > longestMs) {
            longestMs = ms;
        }
        ++stepCount;
    }
}

} // namespace sonarc::test
