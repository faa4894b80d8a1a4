/*
 * Runs a thread that reads packets from an input into a decoder chain until the input ends or
 * fails, or the owner asks it to stop or drain. pump() calls readLoop(), drains the chain if that
 * is wanted, and closes with a FINISHED event. Events collect in a queue that the owner polls with
 * readEvent. Requests travel the other way as atomic flags, which readLoop checks between reads,
 * so a request does not interrupt a read in progress.
 */
#include "audio/PlaybackThread.h"

#include "Exception.h"
#include "audio/BufferingAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/StreamInput.h"
#include "QuotedText.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace vela {

std::string getPlaybackEventName(PlaybackEvent event) {
    switch (event) {
    case PlaybackEvent::INPUT_AVAILABLE:
        return "INPUT_AVAILABLE";
    case PlaybackEvent::INPUT_TIMEOUT:
        return "INPUT_TIMEOUT";
    case PlaybackEvent::INPUT_EOF:
        return "INPUT_EOF";
    case PlaybackEvent::INPUT_ERROR:
        return "INPUT_ERROR";
    case PlaybackEvent::FINISHED:
        return "FINISHED";
    }
    return "UNKNOWN";
}

class PlaybackThread::Impl {
public:
    Impl(Poco::Logger& logger, const std::shared_ptr<StreamInput>& input,
         const std::shared_ptr<GenericDecoderChain>& chain, const std::shared_ptr<BufferingAlgorithm>& algorithm);
    ~Impl();

    void notifyEvent(PlaybackEvent event);
    void pump();
    /// Reads until the input ends or stop; true when the chain is to drain.
    bool readLoop();
    void closeInput() noexcept;
    void drainChain() noexcept;

    Poco::Logger& logger;
    std::mutex mutex;
    std::thread thread;
    std::deque<PlaybackEvent> events; ///< Protected by mutex.
    std::shared_ptr<BufferingAlgorithm> algorithm;
    std::shared_ptr<StreamInput> input;
    std::shared_ptr<GenericDecoderChain> chain;
    const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
    // Set by the owner to end reading, and by pump() itself when it is done.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> outputEnabled{false};
    // Set by forceDrain, and also when the input ends or fails, so isDraining covers both cases.
    std::atomic<bool> draining{false};
    std::atomic<bool> finished{false};
};

PlaybackThread::Impl::Impl(Poco::Logger& log, const std::shared_ptr<StreamInput>& streamInput,
                           const std::shared_ptr<GenericDecoderChain>& decoderChain,
                           const std::shared_ptr<BufferingAlgorithm>& bufferingAlgorithm)
    : logger(log),
      algorithm(bufferingAlgorithm),
      input(streamInput),
      chain(decoderChain) {
    if (!input || !chain || !algorithm) {
        throw InvalidArgumentsException("playback thread needs an input, a chain and an algorithm");
    }
    // Bound before the thread starts, because the thread calls the algorithm after its first
    // packet. The check above throws while there is no thread to join yet.
    algorithm->bindChain(chain);
    thread = std::thread([this] { pump(); });
}

PlaybackThread::Impl::~Impl() {
    // Set before the flush, so that a read which the flush releases with OK is followed by the end
    // of the loop, not by another read.
    stopRequested = true;
    // Releases a pump waiting inside the chain (a full FIFO, a drain behind a
    // held output) and drops the buffered audio.
    chain->flush();
    if (thread.joinable()) {
        thread.join();
    }
    // Released only after the join, as the thread uses all three until it ends.
    chain.reset();
    input.reset();
    algorithm.reset();
}

void PlaybackThread::Impl::notifyEvent(PlaybackEvent event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
}

void PlaybackThread::Impl::pump() {
    bool drain = false;
    // Nothing may leave the thread: a failure of the input, the chain or the
    // algorithm ends the stream like a failed read.
    try {
        drain = readLoop();
    } catch (const std::exception& e) {
        poco_error_f1(logger, "playback stopped by an exception: %s", vela::quotedText(e.what()));
        notifyEvent(PlaybackEvent::INPUT_ERROR);
        closeInput();
        // A failure still drains, so that audio decoded before it can be played.
        draining = true;
        drain = true;
    } catch (...) {
        poco_error(logger, "playback stopped by an unknown exception");
        notifyEvent(PlaybackEvent::INPUT_ERROR);
        closeInput();
        draining = true;
        drain = true;
    }
    if (drain) {
        drainChain();
    }
    // Queued before finished is set: whoever sees isFinished() return true can count on the event
    // having been posted. It comes after a plain stop as well.
    notifyEvent(PlaybackEvent::FINISHED);
    stopRequested = true;
    finished = true;
}

bool PlaybackThread::Impl::readLoop() {
    // A stop alone ends without draining; together with a forced drain it still drains.
    if (stopRequested) {
        return draining.load();
    }
    bool available = false;
    for (;;) {
        // Checked before each read. A forced drain leaves here without an input event, so FINISHED
        // is the next event from this thread.
        if (draining) {
            return true;
        }
        const ReturnCode result = input->readPacket(chain);
        if (result.code == ReturnCode::OK.code) {
            // Announced once, on the first packet that gets through, not for each one.
            if (!available) {
                available = true;
                notifyEvent(PlaybackEvent::INPUT_AVAILABLE);
            }
            algorithm->onPacketWritten();
            if (stopRequested) {
                return draining.load();
            }
            continue;
        }
        if (result.code == ReturnCode::E_TIMEOUT.code) {
            poco_error_f1(logger, "read timeout (t=%ums)", input->getTimeout());
            notifyEvent(PlaybackEvent::INPUT_TIMEOUT);
        } else if (result.code == ReturnCode::E_EOF.code) {
            notifyEvent(PlaybackEvent::INPUT_EOF);
        } else {
            notifyEvent(PlaybackEvent::INPUT_ERROR);
        }
        // A timeout is as final as an end of file: the input is closed and not read again.
        closeInput();
        draining = true;
        return true;
    }
}

// Runs inside pump()'s exception handlers, where a second exception would leave the thread and
// terminate the process.
void PlaybackThread::Impl::closeInput() noexcept {
    try {
        input->close();
    } catch (const std::exception& e) {
        poco_error_f1(logger, "closing the input failed: %s", vela::quotedText(e.what()));
    } catch (...) {
        poco_error(logger, "closing the input failed");
    }
}

void PlaybackThread::Impl::drainChain() noexcept {
    try {
        // The algorithm hears of the drain before the chain is drained. Each call has its own try
        // block, so a failing algorithm does not keep the chain from draining.
        algorithm->onDrain();
    } catch (const std::exception& e) {
        poco_error_f1(logger, "algorithm failed before the drain: %s", vela::quotedText(e.what()));
    } catch (...) {
        poco_error(logger, "algorithm failed before the drain");
    }
    try {
        chain->drain(false);
    } catch (const std::exception& e) {
        poco_error_f1(logger, "draining the chain failed: %s", vela::quotedText(e.what()));
    } catch (...) {
        poco_error(logger, "draining the chain failed");
    }
}

PlaybackThread::PlaybackThread(const std::shared_ptr<StreamInput>& input,
                               const std::shared_ptr<GenericDecoderChain>& chain,
                               const std::shared_ptr<BufferingAlgorithm>& algorithm)
    : ObjectBase("player"),
      impl(std::make_unique<Impl>(getLogger(), input, chain, algorithm)) {}

PlaybackThread::~PlaybackThread() = default;

// Does not wait: returns false and leaves the target untouched when no event is queued. Events
// come out in the order they were posted.
bool PlaybackThread::readEvent(PlaybackEvent* event) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->events.empty()) {
        return false;
    }
    *event = impl->events.front();
    impl->events.pop_front();
    return true;
}

void PlaybackThread::notifyEvent(PlaybackEvent event) {
    impl->notifyEvent(event);
}

void PlaybackThread::onTimerEvent() {
    // Time since construction on a clock that wall-clock changes do not affect, cut to whole
    // milliseconds: 1234567890 ns become 1234. The algorithm is called on the caller's thread here
    // but on the playback thread for packets and drains, so it must cope with both.
    const auto elapsed = std::chrono::steady_clock::now() - impl->startTime;
    const std::int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    impl->algorithm->onTimerEvent(static_cast<unsigned long long>(elapsedNs / 1000000));
}

ReturnCode PlaybackThread::enableOutput() {
    // Held across the check and the start, so two callers cannot both start the output. Posting an
    // event waits meanwhile, as it needs the same mutex.
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->finished) {
        poco_error(impl->logger, "cannot start output: finished=true");
        return ReturnCode::E_BADSTATE;
    }
    if (!impl->outputEnabled) {
        poco_information(impl->logger, "start chain audio output");
        impl->chain->startOutput();
        // Set after the start has succeeded; if startOutput throws, a later call tries again.
        impl->outputEnabled = true;
    }
    return ReturnCode::OK;
}

void PlaybackThread::forceDrain() {
    impl->draining = true;
}

// Takes effect after the next successful read; a read that fails still goes through the normal end
// of input, with its event and drain.
void PlaybackThread::stop() {
    impl->stopRequested = true;
}

bool PlaybackThread::isDraining() const {
    return impl->draining.load();
}

bool PlaybackThread::isFinished() const {
    return impl->finished.load();
}

} // namespace vela
