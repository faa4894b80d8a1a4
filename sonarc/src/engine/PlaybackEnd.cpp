#include "engine/PlaybackEnd.h"

#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/StreamInput.h"

#include <Poco/Logger.h>

#include <chrono>
#include <thread>

namespace {

/// A sender sends more often than that: a read still waiting has stalled.
constexpr auto kPumpEndWait = std::chrono::milliseconds(2000);
/// What the chain holds decodes into nothing, far faster than it plays; a
/// drain still going after that is held by a stage that no longer moves.
constexpr auto kDrainWait = std::chrono::milliseconds(2000);
constexpr auto kPumpEndPoll = std::chrono::milliseconds(5);

bool finishedBy(const vela::PlaybackThread& thread, std::chrono::steady_clock::time_point deadline) {
    while (!thread.isFinished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPumpEndPoll);
    }
    return thread.isFinished();
}

} // namespace

bool endPlayback(vela::PlaybackThread& thread, vela::GenericDecoderChain& chain, vela::StreamInput& input,
                 StalledRead how) {
    // The pump drains the chain itself, as at the end of its input: it leaves
    // a refill's silence first, in which the PCM FIFO is never read and a
    // drain from here would wait for room for ever.
    thread.forceDrain();
    chain.startOutput();
    bool stalled = false;
    if (!finishedBy(thread, std::chrono::steady_clock::now() + kPumpEndWait)) {
        if (how == StalledRead::CUT) {
            input.cut();
        } else {
            input.abortOngoingIO();
        }
        stalled = true;
    }
    if (!finishedBy(thread, std::chrono::steady_clock::now() + kDrainWait)) {
        poco_warning(chain.getLogger(), "drain of a closed source not done after 2 s: its audio is dropped");
        // Releases the pump's drain; the thread's owner joins it.
        chain.flushChain();
    }
    return !stalled;
}
