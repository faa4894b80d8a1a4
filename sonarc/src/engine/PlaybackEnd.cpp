#include "engine/PlaybackEnd.h"

#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/StreamInput.h"

#include <chrono>
#include <thread>

namespace {

/// A sender sends more often than that: a read still waiting has stalled.
constexpr auto kPumpEndWait = std::chrono::milliseconds(2000);
constexpr auto kPumpEndPoll = std::chrono::milliseconds(5);

} // namespace

bool endPlayback(vela::PlaybackThread& thread, vela::GenericDecoderChain& chain, vela::StreamInput& input) {
    thread.stop();
    chain.startOutput();
    const auto deadline = std::chrono::steady_clock::now() + kPumpEndWait;
    while (!thread.isFinished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPumpEndPoll);
    }
    if (!thread.isFinished()) {
        input.abortOngoingIO();
        return false;
    }
    // A pump that lost its input has drained the chain itself.
    if (!thread.isDraining()) {
        chain.drain(false);
    }
    return true;
}
