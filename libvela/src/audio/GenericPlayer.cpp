/*
 * Forwards the public player interface to a replaceable GenericPlayerImpl and controls the life of
 * that implementation's threads. Both public constructors and the destructor go through setImpl(),
 * which stops the old threads, destroys the old object, and starts the new threads once the new
 * object is in place. Derived players use the same route to install their own implementation. The
 * other methods add no checks or locking; state rules and return codes come from the
 * implementation.
 */
#include "audio/GenericPlayer.h"

#include "audio/FrameSink.h"
#include "audio/GenericPlayerImpl.h"

#include <utility>

namespace vela {

// The implementation is built completely before setImpl() is entered, so an exception from its
// constructor leaves no thread running.
GenericPlayer::GenericPlayer(const std::string& url, const std::string& alsaDevice, int sampleRate) {
    setImpl(std::make_unique<GenericPlayerImpl>(
        this, url, alsaDevice, FrameFormat(ChannelLayout::STEREO, SampleFormat::S16I, sampleRate), nullptr));
}

// Handing over a sink also makes the implementation single-shot, as it derives that flag from the
// sink's presence.
GenericPlayer::GenericPlayer(const std::string& url, const FrameFormat& format,
                             const std::shared_ptr<FrameSink>& sink) {
    setImpl(std::make_unique<GenericPlayerImpl>(this, url, "", format, sink));
}

// Leaves playerImpl null. A derived constructor must call setImpl() before anything else is used,
// because the forwarding methods dereference the pointer unchecked.
GenericPlayer::GenericPlayer() = default;

// Stops the threads and destroys the implementation while the player's own members and bases still
// exist.
GenericPlayer::~GenericPlayer() {
    setImpl(nullptr);
}

void GenericPlayer::setImpl(std::unique_ptr<GenericPlayerImpl> implementation) {
    if (playerImpl) {
        // Before the derived part of the old implementation goes: its threads
        // call the hooks.
        playerImpl->stopThreads();
    }
    // Destroys the old implementation. Its destructor calls stopThreads() once more, which returns
    // at once because the threads are already marked as stopped.
    playerImpl = std::move(implementation);
    if (playerImpl) {
        // Started from here and not from the implementation's constructor: by now a derived
        // implementation is complete, so its overridden hooks can be called.
        playerImpl->startThreads();
    }
}

// The reference is good until the next setImpl(), which destroys the object behind it.
GenericPlayerImpl& GenericPlayer::impl() {
    return *playerImpl;
}

const GenericPlayerImpl& GenericPlayer::impl() const {
    return *playerImpl;
}

const std::string& GenericPlayer::getUrl() const {
    return playerImpl->getUrl();
}

// The same string as getUrl(): this player has a single resource and no fallback to report.
const std::string& GenericPlayer::getActiveResourceUrl() const {
    return playerImpl->getUrl();
}

// A call made in another state than STOPPED is dropped without a sign to the caller, as there is
// no return value.
void GenericPlayer::setStateCallback(std::function<void(State)> callback) {
    playerImpl->setStateCallback(std::move(callback));
}

void GenericPlayer::setFaderCallback(std::function<void(FaderEvent)> callback) {
    playerImpl->setFaderCallback(std::move(callback));
}

ReturnCode GenericPlayer::open() {
    return playerImpl->open();
}

ReturnCode GenericPlayer::play() {
    return playerImpl->play();
}

ReturnCode GenericPlayer::stop() {
    return playerImpl->stop();
}

ReturnCode GenericPlayer::mute(bool on) {
    return playerImpl->mute(on);
}

ReturnCode GenericPlayer::setGain(double gain, unsigned int durationMs, unsigned int delayMs) {
    return playerImpl->setGain(gain, durationMs, delayMs);
}

ReturnCode GenericPlayer::getGain(double* gain) const {
    return playerImpl->getGain(gain);
}

long long GenericPlayer::getBufferLevel(int unit) const {
    return playerImpl->getBufferLevel(unit);
}

ReturnCode GenericPlayer::setGainMask(double mask) {
    return playerImpl->setGainMask(mask);
}

double GenericPlayer::getGainMask() const {
    return playerImpl->getGainMask();
}

AbstractPlayer::State GenericPlayer::getState() const {
    return playerImpl->getState();
}

ReturnCode GenericPlayer::setInputBufferLength(int ms) {
    return playerImpl->setInputBufferLength(ms);
}

ReturnCode GenericPlayer::setOutputBufferLength(int ms) {
    return playerImpl->setOutputBufferLength(ms);
}

ReturnCode GenericPlayer::setReadyThreshold(int ms) {
    return playerImpl->setReadyThreshold(ms);
}

void GenericPlayer::setMetadataCallback(std::function<void(std::map<std::string, std::string>)> callback) {
    playerImpl->setMetadataCallback(std::move(callback));
}

ReturnCode GenericPlayer::setInputTimeout(int timeoutMs, int marginMs) {
    return playerImpl->setInputTimeout(timeoutMs, marginMs);
}

ReturnCode GenericPlayer::setPlaybackLoop(bool loop) {
    return playerImpl->setPlaybackLoop(loop);
}

ReturnCode GenericPlayer::forceCodec(CodecId codec) {
    return playerImpl->forceCodec(codec);
}

ReturnCode GenericPlayer::forceInputFormat(const std::string& format,
                                           const std::map<std::string, std::string>& options) {
    return playerImpl->forceInputFormat(format, options);
}

ReturnCode GenericPlayer::setEqualizer(const std::vector<std::map<std::string, std::string>>& bands) {
    return playerImpl->setEqualizer(bands);
}

void GenericPlayer::enableEqualizer(bool on) {
    playerImpl->enableEqualizer(on);
}

ReturnCode GenericPlayer::setEqualizerGain(const std::string& band, double gainDb) {
    return playerImpl->setEqualizerGain(band, gainDb);
}

ReturnCode GenericPlayer::setEqualizerFrequency(const std::string& band, double frequency) {
    return playerImpl->setEqualizerFrequency(band, frequency);
}

ReturnCode GenericPlayer::setEqualizerQFactor(const std::string& band, double width) {
    return playerImpl->setEqualizerQFactor(band, width);
}

void GenericPlayer::enableLevelMeter(int windowMs) {
    playerImpl->enableLevelMeter(windowMs);
}

MeterLevels GenericPlayer::getMeterLevels(ChannelId channel) const {
    return playerImpl->getMeterLevels(channel);
}

} // namespace vela
