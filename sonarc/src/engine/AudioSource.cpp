/*
 * Runs the life cycle shared by playable sources: open, play and close take the mutex, check the
 * state and leave the real work to the subclass hooks. After open the source stays OPENING until
 * the subclass calls setReady; play then moves it to RUNNING, and closeLocked brings it back to
 * CLOSED from any other state. Transitions pass through setState, which logs them and tells the
 * owner through the callback.
 */
#include "engine/AudioSource.h"

#include "common/SharedExecutor.h"

#include "audio/FrameSink.h"
#include "QuotedText.h"

#include <Poco/Format.h>

#include <Poco/Logger.h>

#include <exception>

const char* audioSourceStateName(AudioSourceState state) {
    switch (state) {
    case AudioSourceState::CLOSED:
        return "CLOSED";
    case AudioSourceState::OPENING:
        return "OPENING";
    case AudioSourceState::READY:
        return "READY";
    case AudioSourceState::CLOSING:
        return "CLOSING";
    case AudioSourceState::RUNNING:
        return "RUNNING";
    }
    return "WTF???";
}

AudioSource::AudioSource(std::string url, const vela::FrameFormat& outputFormat, const std::string& name)
    : vela::ObjectBase("src." + name, false),
      logger(getLogger()),
      url(std::move(url)),
      outputFormat(outputFormat) {}

AudioSource::~AudioSource() = default;

void AudioSource::refresh() {}

double AudioSource::getGainMask() {
    return 1.0;
}

void AudioSource::process(AudioSourceState) {}

void AudioSource::setStateCallback(StateCallback callback) {
    stateCallback = std::move(callback);
}

void AudioSource::suspendUntil(EngineTimePoint until) {
    suspendedUntil.store(until);
}

vela::ReturnCode AudioSource::open() {
    std::lock_guard<std::mutex> lock(mutex);
    // A deadline equal to the present still refuses: suspended until 500 ms, an open at 500 ms
    // gets E_NOTREADY and one at 501 ms goes on.
    if (suspendedUntil.load() >= engineNow()) {
        poco_debug(logger, "still suspended. cannot open");
        return vela::ReturnCode::E_NOTREADY;
    }
    if (state.load() == AudioSourceState::CLOSED) {
        // If openImpl fails the source stays OPENING, so a further open returns E_BADSTATE until a
        // close.
        setState(AudioSourceState::OPENING);
        return openImpl();
    }
    poco_error(logger, Poco::format("unable to open from state %s", std::string(audioSourceStateName(state))));
    return vela::ReturnCode::E_BADSTATE;
}

vela::ReturnCode AudioSource::play(std::shared_ptr<vela::FrameSink> target) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state.load() != AudioSourceState::READY) {
        poco_error(logger, Poco::format("cannot play from state=%s", std::string(audioSourceStateName(state))));
        return vela::ReturnCode::E_BADSTATE;
    }
    // Stored before the start, so that closeLocked finds the sink to flush and release when
    // startPlayback fails.
    sink = std::move(target);
    const vela::ReturnCode result = startPlayback(sink);
    if (result.ok) {
        setState(AudioSourceState::RUNNING);
    } else {
        // Not close(): the mutex is already held and is not recursive.
        closeLocked();
    }
    return result;
}

AudioSourceState AudioSource::close() {
    std::lock_guard<std::mutex> lock(mutex);
    return closeLocked();
}

AudioSourceState AudioSource::setReady() {
    setState(AudioSourceState::READY);
    return state;
}

AudioSourceState AudioSource::setClosing() {
    setState(AudioSourceState::CLOSING);
    return state;
}

AudioSourceState AudioSource::closeLocked() {
    if (state.load() == AudioSourceState::CLOSED) {
        return AudioSourceState::CLOSED;
    }
    // Stored before the tear-down, so threads reading the state without the mutex already see
    // CLOSED while closeImpl runs.
    setState(AudioSourceState::CLOSED);
    closeImpl();
    if (sink) {
        sink->flush();
        sink.reset();
    }
    return state;
}

void AudioSource::setState(AudioSourceState next) {
    // The load and the store below are separate steps; only the caller's mutex keeps another
    // change from slipping in between.
    const AudioSourceState current = state.load();
    if (next == current) {
        poco_notice(logger, Poco::format("state is not changing: %s --> %s", std::string(audioSourceStateName(current)),
                                         std::string(audioSourceStateName(next))));
        return;
    }
    poco_information(logger, Poco::format("state: %s --> %s", std::string(audioSourceStateName(current)),
                                          std::string(audioSourceStateName(next))));
    state.store(next);
    // Called after the store, so the callback reads the new state; the mutex is still held, so
    // calling open, play or close from it would deadlock.
    notifyStateCallback();
}

void AudioSource::notifyStateCallback() {
    if (!stateCallback) {
        return;
    }
    // A throwing callback must not cut the transition short: closeLocked still has closeImpl and
    // the flush to do.
    try {
        stateCallback();
    } catch (const std::exception& e) {
        poco_error(logger, Poco::format("oops: %s", vela::quotedText(e.what())));
    }
}

InOrderJobs sourceJobQueue() {
    return InOrderJobs([]() -> vela::ScheduledExecutor& { return *sharedExecutor("src-io", 4); }, "src-io");
}
