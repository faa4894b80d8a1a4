// The worker thread of GenericPlayerImpl: carries the player through its
// states, one pass at a time.
#include "audio/GenericPlayerImpl.h"

#include "audio/AlsaSink.h"
#include "audio/Equalizer.h"
#include "audio/FrameSink.h"
#include "audio/GenericDecoderChain.h"
#include "audio/MetadataExporter.h"
#include "audio/SourceInfo.h"
#include "QuotedText.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace vela {

namespace {

// Bounds the idle wait in STOPPED and the pause after a pass that threw.
constexpr auto kWaitStep = std::chrono::milliseconds(200);
constexpr auto kRetryDelay = std::chrono::seconds(2);
constexpr auto kUnknownFormatDelay = std::chrono::seconds(5);

// For the log line of `finishOrStop` only; the choice must stay the same as the one that function
// makes for the state itself.
const char* endStateName(bool singleShot) {
    return singleShot ? "FINISHED" : "STOPPED";
}

} // namespace

void GenericPlayerImpl::workerFunction() {
    while (!quit) {
        // Nothing may leave the thread: a failed pass is retried in the state
        // it left.
        try {
            innerWorkerFunction();
        } catch (const std::exception& e) {
            poco_error_f1(*logger, "worker pass failed: %s", vela::quotedText(e.what()));
            std::unique_lock<std::mutex> lock(mutex);
            // The pause keeps a step that throws every time from spinning. Only quit ends it
            // early: a play or stop notified meanwhile is seen when the next pass reads the flags.
            wakeup.wait_for(lock, kWaitStep, [this] { return quit.load(); });
        } catch (...) {
            poco_error(*logger, "worker pass failed");
            std::unique_lock<std::mutex> lock(mutex);
            wakeup.wait_for(lock, kWaitStep, [this] { return quit.load(); });
        }
    }
    poco_information(*logger, "worker thread bailing out.");
}

// The state is read afresh after each step that returned true, so one pass can run from STOPPED
// through OPENING and BUFFERING into PLAYING. A false goes back to `workerFunction`, which tests
// quit before it begins another pass.
void GenericPlayerImpl::innerWorkerFunction() {
    for (;;) {
        bool goOn = false;
        switch (state.load()) {
        case State::STOPPED:
            goOn = stoppedStep();
            break;
        case State::OPENING:
            goOn = openingStep();
            break;
        case State::BUFFERING:
            goOn = bufferingStep();
            break;
        case State::READY:
            goOn = readyStep();
            break;
        case State::PLAYING:
            goOn = playingStep();
            break;
        case State::DRAINING:
            goOn = drainingStep();
            break;
        case State::FINISHED:
            goOn = finishedStep();
            break;
        }
        if (!goOn) {
            return;
        }
    }
}

// Leaves only when the state has been changed by another thread. A stop that arrives while already
// STOPPED is used up by `cleanUp`, which clears the flag; otherwise it would end the next opening
// at its first check.
bool GenericPlayerImpl::stoppedStep() {
    std::unique_lock<std::mutex> lock(mutex);
    while (state == State::STOPPED) {
        if (quit || stopRequested) {
            cleanUp();
            return false;
        }
        wakeup.wait_for(lock, kWaitStep);
    }
    return true;
}

// Repeats `openOnce` until it succeeds or the state changes. The mutex is held for the flag check
// alone, so stop can be requested during a slow attempt and is acted on before the next one.
bool GenericPlayerImpl::openingStep() {
    while (state == State::OPENING) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (stopRequested || quit) {
                // The next opening starts without a back-off.
                openFailures = 0;
                openBackoff.succeeded();
                finishOrStop(lock, " (while opening)");
                return false;
            }
        }
        if (openOnce()) {
            return true;
        }
    }
    return true;
}

// One attempt in a fixed order: input, stream check, chain, the derived player's check, then
// BUFFERING. Each failure undoes what was set up so far, waits in `retryOpening` and returns
// false, so that `openingStep` looks at stop and quit before trying again.
bool GenericPlayerImpl::openOnce() {
    const ReturnCode opened =
        sdpText.empty() ? input.open(url, forcedFormat, forcedFormatOptions, forcedCodec) : input.openSdp(sdpText);
    if (opened.code != ReturnCode::OK.code) {
        // A timeout is retried at once, but only the first time in a row.
        const bool timedOut = opened.code == ReturnCode::E_TIMEOUT.code;
        // The zero holds for the first failure only. From the second failure in a row
        // `retryOpening` raises it to the back-off, so a server that keeps timing out is not
        // called in a tight loop.
        retryOpening(timedOut ? std::chrono::milliseconds(0) : kRetryDelay, "cannot open input: " + opened.text);
        return false;
    }
    sourceInfo = input.getSourceInfo();
    // Only the first stream counts, here and in `buildChain`. The tests for null and for an empty
    // list must come before `front()`.
    if (!sourceInfo || sourceInfo->streams.empty() || sourceInfo->streams.front()->getCodecId() == UNKNOWN) {
        input.close();
        poco_notice(*logger, "input format is unknown. retrying in 5s");
        // The empty text skips the repeat counter, as the notice above has already been logged;
        // the failure still counts towards the back-off.
        retryOpening(kUnknownFormatDelay, "");
        return false;
    }
    try {
        buildChain();
    } catch (const std::exception& e) {
        // A device that cannot be opened, a decoder that cannot be built: the
        // input is closed so the retry can open it again.
        poco_error_f1(*logger, "cannot build output chain: %s", vela::quotedText(e.what()));
        input.close();
        {
            // The lock must end with this block: `retryOpening` waits on the same mutex, which is
            // not recursive.
            std::lock_guard<std::mutex> lock(mutex);
            cleanUpChain();
        }
        retryOpening(kRetryDelay, "");
        return false;
    }
    // Called without the mutex, with the new chain already installed.
    const ReturnCode valid = validateBeforeBuffering();
    if (valid.code != ReturnCode::OK.code) {
        // Closed and released, or every retry would find the input open.
        input.close();
        {
            std::lock_guard<std::mutex> lock(mutex);
            cleanUpChain();
        }
        retryOpening(kRetryDelay, "");
        return false;
    }
    // Reset only after every stage has passed. An input that opens while its output device keeps
    // failing therefore goes on backing off.
    openFailures = 0;
    openBackoff.succeeded();
    openErrors = ErrorRepeatCounter();
    std::lock_guard<std::mutex> lock(mutex);
    poco_information(*logger, "state --> BUFFERING");
    p_setState(State::BUFFERING);
    return true;
}

// Wires the audio path from the chain through the optional equalizer and the metadata exporter to
// the sink. The members for chain, sink and exporter are assigned last, so an exception on the way
// leaves them as they were.
void GenericPlayerImpl::buildChain() {
    GenericDecoderChain::Config config;
    config.streamInfo = sourceInfo->streams.front();
    config.outputFormat = outputFormat;
    config.packetFifoMs = inputBufferLength;
    config.pcmFifoMs = outputBufferLength;
    // The callback holds a bare `this`, so the chain may call it only while the player exists.
    config.faderCallback = [this](FaderEvent event) { innerFaderCallback(event); };
    config.resampleAlgorithm = ResampleAlgorithm::SMOOTH;
    config.enableLevelMeter = levelMeterEnabled;
    config.levelMeterWindowMs = levelMeterWindow;
    // Built before taking the lock: opening a device may take a while, and
    // only this thread installs them.
    auto newChain = std::make_shared<GenericDecoderChain>(config);
    std::shared_ptr<FrameSink> newSink;
    {
        // Takes the sink given at construction or kept from an earlier attempt; only without one
        // is the ALSA device opened.
        std::lock_guard<std::mutex> lock(mutex);
        newSink = outputSink;
    }
    if (!newSink) {
        newSink = std::make_shared<AlsaSink>(device, outputFormat, 0, 0);
    }
    auto exporter = std::make_shared<MetadataExporter>();

    std::lock_guard<std::mutex> lock(mutex);
    if (metadataCallback) {
        exporter->setMetadataCallback(metadataCallback);
    }
    exporter->setFrameSink(newSink);
    if (equalizerBands.empty()) {
        newChain->attachSink(exporter);
    } else {
        // An equalizer from a failed attempt is used again, since `cleanUpChain` leaves it in
        // place; `cleanUp` drops it, and the next opening builds one from the current bands.
        if (!equalizer) {
            equalizer = std::make_shared<Equalizer>(outputFormat, equalizerBands);
        }
        poco_information_f1(*logger, "using equalizer %s", equalizer->getObjectName());
        newChain->attachSink(equalizer);
        equalizer->setFrameSink(exporter);
        if (equalizerEnabled) {
            equalizer->enable(true);
        }
    }
    // Gain, masks and mute are applied before the chain is installed, so no packet reaches it with
    // default values. The gain has neither fade nor delay. The two masks multiply: 0.5 and 0.8
    // give 0.4.
    static_cast<void>(newChain->setGain(gain, 0, 0));
    static_cast<void>(newChain->setGainMask(gainMask * internalMask));
    poco_information_f1(*logger, "using chain %s", newChain->getObjectName());
    static_cast<void>(newChain->mute(muted));
    if (chain) {
        chain->flushChain();
    }
    chain = std::move(newChain);
    outputSink = std::move(newSink);
    metadataExporter = std::move(exporter);
}

// The local pointer keeps the chain alive through the read even if the member is reset meanwhile.
// Without a chain the result is E_BADSTATE, which the callers handle like any failed read.
ReturnCode GenericPlayerImpl::readOnePacket() {
    std::shared_ptr<PacketSink> target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = chain;
    }
    if (!target) {
        return ReturnCode::E_BADSTATE;
    }
    return input.readPacket(target);
}

// The kinds differ in wording and log level only; what happens next is up to the calling step.
void GenericPlayerImpl::logReadFailure(const ReturnCode& result) {
    if (result.code == ReturnCode::E_TIMEOUT.code) {
        poco_error_f1(*logger, "read timeout (t=%dms)", inputTimeout.load());
    } else if (result.code == ReturnCode::E_EOF.code) {
        poco_information(*logger, "input is EOF.");
    } else {
        poco_error_f1(*logger, "input error: %s", result.text);
    }
}

// Alternates between checking the flags and reading one packet. A play request is looked at before
// the level and so skips the rest of the buffering. With the default threshold of 2000, a level of
// 1999 reads another packet and 2000 gives READY.
bool GenericPlayerImpl::bufferingStep() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The condition tests whether there is a value, not whether it is true: a contained
            // false also ends the step.
            if (const auto end = leaveStep(lock, State::BUFFERING)) {
                return *end;
            }
            if (playRequested) {
                startPlaying("state --> PLAYING (play was set)");
                return true;
            }
            const long long level = chain ? chain->getBufferLevel(1000) : 0;
            if (level >= readyThreshold) {
                poco_information_f2(*logger, "state --> READY (lv/th = %d/%d)", static_cast<int>(level),
                                    readyThreshold.load());
                p_setState(State::READY);
                return true;
            }
        }
        const ReturnCode result = readOnePacket();
        if (result.code == ReturnCode::OK.code) {
            onPacketRead();
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // A read cut short by stop (abort, or the flush of a held chain) or
        // by quit is no input error.
        if (quit) {
            return false;
        }
        if (stopRequested) {
            finishOrStop(lock, "");
            return false;
        }
        // Closing the input can take time, so it is done without the mutex. `cleanUp` then finds
        // the input closed and skips it.
        lock.unlock();
        logReadFailure(result);
        input.close();
        lock.lock();
        poco_information(*logger, "state --> STOPPED (error while BUFFERING)");
        p_setState(State::STOPPED);
        cleanUp();
        return false;
    }
}

// True sends the pass on to the step of the new state, false ends the pass, and no value means the
// step carries on. Handling stop here also clears the request, through `finishOrStop` and
// `cleanUp`.
std::optional<bool> GenericPlayerImpl::leaveStep(std::unique_lock<std::mutex>& lock, State current) {
    if (state != current) {
        return true;
    }
    if (quit) {
        return false;
    }
    if (stopRequested) {
        finishOrStop(lock, "");
        return false;
    }
    return std::nullopt;
}

// Shared by BUFFERING and READY, so play has the same effect whether or not the threshold was
// reached.
void GenericPlayerImpl::startPlaying(const char* message) {
    if (chain) {
        chain->startOutput();
    }
    poco_information(*logger, message);
    p_setState(State::PLAYING);
}

bool GenericPlayerImpl::readyStep() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (const auto end = leaveStep(lock, State::READY)) {
            return *end;
        }
        if (playRequested) {
            startPlaying("state --> PLAYING");
            return true;
        }
        // No time limit, unlike the wait in STOPPED: whoever changes the state or sets play, stop
        // or quit must notify `wakeup`, or the worker sleeps on. No packets are read in READY.
        wakeup.wait(lock);
    }
}

// Reads packet after packet, with the flags checked before each one. A failed read leads to a
// reopened input when looping, else to DRAINING, so that audio already buffered can still be
// played.
bool GenericPlayerImpl::playingStep() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (const auto end = leaveStep(lock, State::PLAYING)) {
                return *end;
            }
        }
        ReturnCode result = readOnePacket();
        if (result.code == ReturnCode::OK.code) {
            onPacketRead();
            continue;
        }
        if (quit) {
            return false;
        }
        logReadFailure(result);
        input.close();
        // The chain is left alone, so its buffered audio bridges the reopening and the state stays
        // PLAYING. There is one attempt without back-off; if it fails, the player drains.
        if (playbackLoop && !stopRequested) {
            poco_information(*logger, "reopening input... (loop)");
            result = input.open(url, forcedFormat, forcedFormatOptions, forcedCodec);
            if (result.code == ReturnCode::OK.code) {
                onPacketRead();
                continue;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        poco_information(*logger, "state --> DRAINING (error while PLAYING)");
        p_setState(State::DRAINING);
        return true;
    }
}

// Draining may last as long as the buffered audio, so it works on a copy of the pointer without
// the mutex, and control calls are not held up.
bool GenericPlayerImpl::drainingStep() {
    std::shared_ptr<GenericDecoderChain> draining;
    {
        std::lock_guard<std::mutex> lock(mutex);
        draining = chain;
    }
    if (draining) {
        draining->drain(true);
    }
    std::unique_lock<std::mutex> lock(mutex);
    finishOrStop(lock, "");
    return false;
}

// The end for a single-shot player: no request leads out of FINISHED, and the thread sleeps until
// quit.
bool GenericPlayerImpl::finishedStep() {
    std::unique_lock<std::mutex> lock(mutex);
    cleanUp();
    wakeup.wait(lock, [this] { return quit.load(); });
    return false;
}

// The unnamed lock parameter only shows that the caller holds `mutex`. The state is atomic and set
// first, so a reader without the mutex may see it before `cleanUp` is done.
void GenericPlayerImpl::finishOrStop(std::unique_lock<std::mutex>&, const char* suffix) {
    poco_information_f2(*logger, "state --> %s%s", std::string(endStateName(singleShot)), std::string(suffix));
    p_setState(singleShot ? State::FINISHED : State::STOPPED);
    cleanUp();
}

// Used between attempts, hence it leaves the play and stop requests alone: a play made while
// opening still holds once an attempt succeeds. Dropping the sink makes the next `buildChain` open
// the device anew.
void GenericPlayerImpl::cleanUpChain() {
    if (chain) {
        chain->flushChain();
    }
    chain.reset();
    metadataExporter.reset();
    if (!singleShot) {
        outputSink.reset();
    }
}

void GenericPlayerImpl::cleanUp() {
    if (chain) {
        chain->flushChain();
    }
    chain.reset();
    outputSink.reset();
    metadataExporter.reset();
    equalizer.reset();
    if (input.isOpen()) {
        input.close();
    }
    // Requests belong to one run. A play left over would skip READY in the next one, a stop left
    // over would end it.
    playRequested = false;
    stopRequested = false;
}

void GenericPlayerImpl::retryOpening(std::chrono::milliseconds delay, const std::string& failure) {
    if (!failure.empty() && openErrors.count(failure)) {
        if (openErrors.repeats() == 0) {
            poco_error(*logger, failure);
        } else {
            poco_error_f2(*logger, "%s (repeated %d times)", failure, openErrors.repeats());
        }
    }
    // The first failure waits just `delay`. After that the longer of the two applies: with a 2 s
    // delay, a back-off of 1 s still waits 2 s, and one of 4 s waits 4 s. Rounding up to whole
    // milliseconds avoids waking before the back-off is due.
    if (openFailures++ > 0) {
        openBackoff.failed();
        delay = std::max(delay,
                         std::chrono::ceil<std::chrono::milliseconds>(openBackoff.next() - RetryBackoff::Clock::now()));
    }
    if (delay.count() > 0) {
        waitFor(delay);
    }
}

// Leaves the flags set for `openingStep` to act on. A play request does not shorten the wait.
void GenericPlayerImpl::waitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    wakeup.wait_for(lock, duration, [this] { return stopRequested || quit; });
}

} // namespace vela
