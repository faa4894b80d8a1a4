/*
 * Lets a test act out a source's life: outside calls take the mutex and use the base class's
 * transitions, while the overrides answer from values set beforehand. Levels, switches and the
 * step count are atomic and need no lock; the start result and URL are guarded by the mutex.
 */
#include "engine/ScriptedSource.h"

namespace sonarc::test {

const vela::FrameFormat& engineTestFormat() {
    static const vela::FrameFormat format(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
    return format;
}

ScriptedSource::ScriptedSource(const std::string& name) : AudioSource("test://" + name, engineTestFormat(), name) {}

void ScriptedSource::becomeReady() {
    std::lock_guard<std::mutex> lock(mutex);
    setReady();
}

void ScriptedSource::becomeClosing() {
    std::lock_guard<std::mutex> lock(mutex);
    setClosing();
}

void ScriptedSource::closeByItself() {
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked();
}

void ScriptedSource::flickerClosing() {
    std::lock_guard<std::mutex> lock(mutex);
    // The state is put back under the same lock, so whoever reads it under the mutex never finds
    // CLOSING; only the callback tells of it.
    const AudioSourceState before = state;
    setClosing();
    state = before;
}

void ScriptedSource::process(AudioSourceState current) {
    // Takes no lock itself: the caller must hold the mutex, as SourceStepper does, because
    // setReady() changes the state.
    ++processCount;
    if (current == AudioSourceState::OPENING && readyOnStep) {
        setReady();
    }
}

void ScriptedSource::forceState(AudioSourceState next) {
    std::lock_guard<std::mutex> lock(mutex);
    state = next;
}

void ScriptedSource::setStartResult(const vela::ReturnCode& result) {
    std::lock_guard<std::mutex> lock(mutex);
    startResult = result;
}

void ScriptedSource::setActiveResourceUrl(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    activeUrl = value;
}

std::string ScriptedSource::getActiveResourceUrl() {
    std::lock_guard<std::mutex> lock(mutex);
    return activeUrl;
}

std::int64_t ScriptedSource::getBufferLevel(int scale) {
    // The scale is units per second: 1500 ms is 1500 at scale 1000, 72000 at 48000, and 1 at scale
    // 1, as the division truncates.
    return bufferLevelMs * scale / 1000;
}

std::int64_t ScriptedSource::getBufferSize(int scale) {
    return bufferSizeMs * scale / 1000;
}

vela::ReturnCode ScriptedSource::openImpl() {
    calls->add("openImpl");
    if (failOpen) {
        // Called with the mutex already held; locking it again here would deadlock.
        closeLocked();
        return vela::ReturnCode::E_IO;
    }
    return vela::ReturnCode::OK;
}

void ScriptedSource::closeImpl() {
    calls->add("closeImpl");
}

vela::ReturnCode ScriptedSource::startPlayback(std::shared_ptr<vela::FrameSink>) {
    calls->add("startPlayback");
    return startResult;
}

} // namespace sonarc::test
