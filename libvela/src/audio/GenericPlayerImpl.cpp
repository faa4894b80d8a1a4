/*
 * Runs the player behind GenericPlayer: callers' requests are turned into flags and state changes,
 * which a worker thread and a periodic watch act upon. open() moves a stopped player to OPENING
 * and wakes the worker; the watch raises BUFFERING to READY and adapts the input timeout while
 * PLAYING. The main mutex guards the chain, the equalizer and the state transitions, and a second
 * one guards the callbacks with their queue. Where both are needed, the main mutex is taken first.
 * Callbacks are queued for the executor and do not run on the thread that caused the change.
 */
#include "audio/GenericPlayerImpl.h"

#include "Exception.h"
#include "ObjectBase.h"
#include "QuotedText.h"
#include "audio/ChainControl.h"
#include "audio/Equalizer.h"
#include "audio/FrameSink.h"
#include "audio/GenericDecoderChain.h"
#include "audio/MetadataExporter.h"
#include "audio/SdpGenerator.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vela {

namespace {

// Also bounds how late the watch notices a filled buffer: about 200 ms after the threshold was
// reached.
constexpr int kWatchPeriodMs = 200;
constexpr int kMinInputTimeoutMs = 100;

// Ignores the letter case of the scheme: RTP with a query of x=1 qualifies, RTP without a query
// does not. The lambda takes unsigned char because std::tolower is undefined for negative values
// other than EOF.
bool isRtpWithQuery(const Poco::URI& uri) {
    std::string scheme = uri.getScheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "rtp" && !uri.getQueryParameters().empty();
}

} // namespace

GenericPlayerImpl::GenericPlayerImpl(const ObjectBase* owner, std::string playUrl, std::string alsaDevice,
                                     const FrameFormat& format, const std::shared_ptr<FrameSink>& frameSink)
    : FrameSourceImpl(owner->getObjectName(), &owner->getLogger()),
      url(std::move(playUrl)),
      device(std::move(alsaDevice)),
      singleShot(static_cast<bool>(frameSink)),
      outputFormat(format),
      outputSink(frameSink) {
    // Checked ahead of the logging below, which dereferences the sink when there is no device.
    if (device.empty() && !outputSink) {
        throw InvalidArgumentsException("device and sink cannot be both empty");
    }
    if (!device.empty()) {
        poco_information_f3(*logger, "url='%s' device='%s' sampleRate=%d", quotedText(url), device,
                            outputFormat.sampleRate());
    } else {
        poco_information_f3(*logger, "url='%s' sink='%s' outFormat=%s", quotedText(url), outputSink->getSinkName(),
                            outputFormat.toString());
    }
    // Parsed outside the try block on purpose: a malformed URL fails the construction, whereas a
    // failure to produce the SDP is logged and leaves sdpText unset.
    const Poco::URI uri(url);
    if (isRtpWithQuery(uri)) {
        try {
            sdpText = SdpGenerator::forUrl(url);
        } catch (const std::exception& e) {
            poco_error_f2(*logger, "exception getting SDP: url='%s' 'msg='%s'", quotedText(url),
                          vela::quotedText(e.what()));
        }
    }
    input.setTimeout(static_cast<unsigned int>(inputTimeout.load()));
    // One thread at least and at most, so the watch and the callbacks run one at a time. It gets
    // no task before startThreads().
    executor = std::make_unique<ScheduledExecutor>(1, 1, owner->getObjectName());
}

// stopThreads() takes the mutex itself and must therefore run before the lock here. The chain is
// flushed and released ahead of the exporter, the equalizer and the sink.
GenericPlayerImpl::~GenericPlayerImpl() {
    stopThreads();
    std::lock_guard<std::mutex> lock(mutex);
    if (chain) {
        chain->flushChain();
    }
    chain.reset();
    controlOverride.reset();
    metadataExporter.reset();
    equalizer.reset();
    outputSink.reset();
}

// To be called once the object is fully constructed, since both threads may reach virtual hooks.
// The first watch runs without delay.
void GenericPlayerImpl::startThreads() {
    executor->schedulePeriodic([this] { periodicTask(); }, 0, kWatchPeriodMs, "player-watch");
    worker = std::thread([this] { workerFunction(); });
}

// May be called repeatedly; later calls return at the flag. The shutdown and the join happen
// without the mutex, because periodicTask() needs it to finish and waiting with it held could
// deadlock.
void GenericPlayerImpl::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadsStopped) {
            return;
        }
        threadsStopped = true;
        quit = true;
    }
    wakeup.notify_all();
    executor->shutdown(true);
    {
        // A worker blocked writing into the chain (a full FIFO behind a held
        // output) is released by the flush; one in a read returns with it.
        std::lock_guard<std::mutex> lock(mutex);
        if (chain) {
            chain->flushChain();
        }
    }
    // Not joinable if startThreads() never ran; join() would then throw.
    if (worker.joinable()) {
        worker.join();
    }
}

void GenericPlayerImpl::onPacketRead() {}

// Called by periodicTask() on the executor's thread with the milliseconds since startTime and
// without the mutex held. The default does nothing.
void GenericPlayerImpl::onTimer(std::uint64_t) {}

// Default that accepts. An override returning another code makes open() fail with that code before
// the state is touched.
ReturnCode GenericPlayerImpl::validateBeforeOpen() {
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::validateBeforeBuffering() {
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::open() {
    const ReturnCode valid = validateBeforeOpen();
    if (valid.code != ReturnCode::OK.code) {
        poco_error_f1(*logger, "failed validation before open. error='%s'", valid.text);
        return valid;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Test and transition share one lock, so of two simultaneous calls to open() one gets
        // E_BADSTATE.
        if (state != State::STOPPED) {
            poco_error_f1(*logger, "cannot start from state=%d", static_cast<int>(state.load()));
            return ReturnCode::E_BADSTATE;
        }
        // A clean-up released the sink this player was given; building an
        // ALSA sink on "" would open the default device instead.
        if (!outputSink && device.empty()) {
            poco_error(*logger, "cannot open without sink or device");
            return ReturnCode::E_BADSTATE;
        }
        poco_information(*logger, "state --> OPENING...");
        // Cleared before OPENING becomes visible; a request left over from an earlier stop() would
        // otherwise count against this opening.
        stopRequested = false;
        // A stop made while the worker was not in the input's I/O left its
        // abort behind; it would fail this opening.
        input.withdrawAbort();
        p_setState(State::OPENING);
    }
    wakeup.notify_all();
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::play() {
    // Set before the chain is looked up. In the reverse order, a chain created between the two
    // steps could miss the request.
    playRequested = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (chain) {
            chain->startOutput();
        }
    }
    wakeup.notify_all();
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::stop() {
    // Set before the abort, so that a worker thrown out of its read already finds the reason.
    // While PLAYING nothing is flushed here, which leaves the buffered audio to be played out.
    stopRequested = true;
    input.abortOngoingIO();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Before READY the output is held: the worker may be blocked writing
        // into a full FIFO, which only a flush releases.
        if (state == State::BUFFERING && chain) {
            chain->flushChain();
        }
    }
    wakeup.notify_all();
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::mute(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    muted = on;
    return chain ? chain->mute(on) : ReturnCode::E_BADSTATE;
}

ReturnCode GenericPlayerImpl::setGain(double newGain, unsigned int durationMs, unsigned int delayMs) {
    std::lock_guard<std::mutex> lock(mutex);
    gain = newGain;
    return chain ? chain->setGain(newGain, durationMs, delayMs) : ReturnCode::E_BADSTATE;
}

// Reports the chain's present gain, not the stored one, so it can differ during a fade. A null
// pointer is accepted and turns the call into a test for a chain; on E_BADSTATE nothing is
// written.
ReturnCode GenericPlayerImpl::getGain(double* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!chain) {
        return ReturnCode::E_BADSTATE;
    }
    if (out) {
        *out = chain->getGain();
    }
    return ReturnCode::OK;
}

long long GenericPlayerImpl::getBufferLevel(int unit) const {
    std::lock_guard<std::mutex> lock(mutex);
    return levelLocked(unit);
}

// The caller holds the mutex, which is not recursive; this is the part of getBufferLevel() that
// can be used with the lock already taken.
long long GenericPlayerImpl::levelLocked(int unit) const {
    if (const ChainControl* control = chainControl()) {
        return control->getBufferLevel(unit);
    }
    poco_error_f1(*logger, "cannot get buffer level. state=%d chain=null", static_cast<int>(state.load()));
    return 0;
}

ReturnCode GenericPlayerImpl::setGainMask(double mask) {
    std::lock_guard<std::mutex> lock(mutex);
    gainMask = mask;
    applyMasks();
    return ReturnCode::OK;
}

double GenericPlayerImpl::getGainMask() const {
    std::lock_guard<std::mutex> lock(mutex);
    return gainMask;
}

// Reads the atomic without the mutex, so it does not wait for a call in progress; the state may
// have moved on by the time the caller looks at it.
AbstractPlayer::State GenericPlayerImpl::getState() const {
    return state.load();
}

const std::string& GenericPlayerImpl::getUrl() const {
    return url;
}

void GenericPlayerImpl::setStateCallback(std::function<void(State)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == State::STOPPED) {
        // The main mutex keeps the state at STOPPED meanwhile, and callbackMutex protects the
        // function against a concurrent copy in p_setState().
        std::lock_guard<std::mutex> callbackLock(callbackMutex);
        myStateCallback = std::move(callback);
    }
}

void GenericPlayerImpl::setFaderCallback(std::function<void(FaderEvent)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == State::STOPPED) {
        std::lock_guard<std::mutex> callbackLock(callbackMutex);
        myFaderCallback = std::move(callback);
    }
}

// Accepted in every state, unlike the two setters above: an existing exporter is updated at once.
void GenericPlayerImpl::setMetadataCallback(MetadataCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    metadataCallback = std::move(callback);
    if (metadataExporter) {
        metadataExporter->setMetadataCallback(metadataCallback);
    }
}

ReturnCode GenericPlayerImpl::setInputBufferLength(int ms) {
    // The value is judged before the state, so -1 gives E_BADVAL even while playing. Zero is
    // accepted.
    if (ms < 0) {
        return ReturnCode::E_BADVAL;
    }
    if (state != State::STOPPED) {
        return ReturnCode::E_BADSTATE;
    }
    inputBufferLength = ms;
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::setOutputBufferLength(int ms) {
    if (ms < 0) {
        return ReturnCode::E_BADVAL;
    }
    if (state != State::STOPPED) {
        return ReturnCode::E_BADSTATE;
    }
    outputBufferLength = ms;
    return ReturnCode::OK;
}

// With 0 the first watch in BUFFERING that finds a chain reports READY, since an empty buffer
// already meets the threshold.
ReturnCode GenericPlayerImpl::setReadyThreshold(int ms) {
    if (ms < 0) {
        return ReturnCode::E_BADVAL;
    }
    readyThreshold = ms;
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::setInputTimeout(int timeoutMs, int marginMs) {
    // Shorter timeouts would have the opening retry as fast as it fails.
    if (timeoutMs < kMinInputTimeoutMs || marginMs < 0) {
        return ReturnCode::E_BADVAL;
    }
    // Against the timeout in force before this call.
    if (marginMs != 0 && marginMs > inputBufferLength + outputBufferLength - inputTimeout) {
        return ReturnCode::E_BADVAL;
    }
    inputTimeout = timeoutMs;
    timeoutMargin = marginMs;
    input.setTimeout(static_cast<unsigned int>(timeoutMs));
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::setPlaybackLoop(bool loop) {
    playbackLoop = loop;
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::forceCodec(CodecId codec) {
    // open() leaves STOPPED under the same mutex, so the codec cannot change once an opening has
    // begun.
    std::lock_guard<std::mutex> lock(mutex);
    if (state != State::STOPPED) {
        return ReturnCode::E_BADSTATE;
    }
    forcedCodec = codec;
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::forceInputFormat(const std::string& format,
                                               const std::map<std::string, std::string>& options) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != State::STOPPED) {
        return ReturnCode::E_BADSTATE;
    }
    forcedFormat = format;
    forcedFormatOptions = options;
    return ReturnCode::OK;
}

ReturnCode GenericPlayerImpl::setEqualizer(const std::vector<std::map<std::string, std::string>>& bands) {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty list is refused with the same code as a wrong state; it does not remove the present
    // equalizer.
    if (state != State::STOPPED || bands.empty()) {
        return ReturnCode::E_BADSTATE;
    }
    // Built first: a band it refuses leaves the old bands in place.
    auto built = std::make_shared<Equalizer>(outputFormat, bands);
    equalizerBands = bands;
    equalizer = std::move(built);
    return ReturnCode::OK;
}

// Without an equalizer the call has no effect, and the wish is not remembered for one built later.
void GenericPlayerImpl::enableEqualizer(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    if (equalizer) {
        equalizer->enable(on);
        equalizerEnabled = on;
    }
}

// Like the two setters below, this works in any state once an equalizer exists; replacing the set
// of bands requires STOPPED.
ReturnCode GenericPlayerImpl::setEqualizerGain(const std::string& band, double gainDb) {
    std::lock_guard<std::mutex> lock(mutex);
    return equalizer ? equalizer->setGain(band, gainDb) : ReturnCode::E_BADSTATE;
}

ReturnCode GenericPlayerImpl::setEqualizerFrequency(const std::string& band, double frequency) {
    std::lock_guard<std::mutex> lock(mutex);
    return equalizer ? equalizer->setFrequency(band, frequency) : ReturnCode::E_BADSTATE;
}

ReturnCode GenericPlayerImpl::setEqualizerQFactor(const std::string& band, double width) {
    std::lock_guard<std::mutex> lock(mutex);
    return equalizer ? equalizer->setQFactor(band, width) : ReturnCode::E_BADSTATE;
}

void GenericPlayerImpl::enableLevelMeter(int windowMs) {
    levelMeterWindow = windowMs;
    levelMeterEnabled = true;
}

MeterLevels GenericPlayerImpl::getMeterLevels(ChannelId channel) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!chain) {
        throw NotFoundException("decoder chain is not created");
    }
    return chain->getMeterLevels(channel);
}

void GenericPlayerImpl::replaceChainControl(const std::shared_ptr<ChainControl>& control) {
    std::lock_guard<std::mutex> lock(mutex);
    controlOverride = control;
}

// The caller holds the mutex and keeps using the result under it, as the plain pointer does not
// keep its target alive. An override takes precedence over the chain; null means there is neither.
ChainControl* GenericPlayerImpl::chainControl() const {
    if (controlOverride) {
        return controlOverride.get();
    }
    return chain.get();
}

// Sends the product of both masks: 0.5 from the caller and 0.5 internal give the chain 0.25, while
// getGainMask() still reports 0.5. The caller holds the mutex.
void GenericPlayerImpl::applyMasks() {
    if (ChainControl* control = chainControl()) {
        static_cast<void>(control->setGainMask(gainMask * internalMask));
    }
}

// open() and periodicTask() call this with the main mutex held, so it must not lock that one
// again. The callback is copied and queued instead of run here; it can then call back into the
// player without deadlock. Setting the present state again notifies nobody.
void GenericPlayerImpl::p_setState(State newState) {
    const State old = state.load();
    if (newState == old) {
        return;
    }
    poco_information_f2(*logger, "state %d --> %d", static_cast<int>(old), static_cast<int>(newState));
    state = newState;
    std::function<void(State)> callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = myStateCallback;
    }
    if (callback) {
        deliver([callback, newState] { callback(newState); });
    }
}

// Takes callbackMutex alone, so the event can be queued even while another thread holds the main
// mutex.
void GenericPlayerImpl::innerFaderCallback(FaderEvent event) {
    std::function<void(FaderEvent)> callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = myFaderCallback;
    }
    if (callback) {
        deliver([callback, event] { callback(event); });
    }
}

// Adds one task per queued call. With calls A and B pending, whichever task runs first delivers A
// and the other delivers B.
void GenericPlayerImpl::deliver(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        pendingCalls.push_back(std::move(call));
    }
    // The executor picks ready tasks in no fixed order: each task delivers
    // the oldest pending call, so the calls keep the order of the changes.
    executor->enqueue(
        [this] {
            std::function<void()> oldest;
            {
                std::lock_guard<std::mutex> lock(callbackMutex);
                if (pendingCalls.empty()) {
                    return;
                }
                oldest = std::move(pendingCalls.front());
                pendingCalls.pop_front();
            }
            // Runs with callbackMutex released, because the callback may trigger another
            // deliver(), which locks it again.
            oldest();
        },
        "player-callback");
}

void GenericPlayerImpl::periodicTask() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == State::BUFFERING && chain) {
            // The argument 1000 asks for the level in ms, the unit of the ready threshold.
            const long long level = chain->getBufferLevel(1000);
            if (level >= readyThreshold) {
                poco_information_f2(*logger, "state --> READY (level/th = %?d/%d)", level, readyThreshold.load());
                p_setState(State::READY);
            }
        } else if (state == State::PLAYING && timeoutMargin >= 1 && chain) {
            const long long level = chain->getBufferLevel(1000);
            // With a margin of 500 and a set timeout of 1000, a level of 3000 ms gives 2500, so a
            // stalled read ends about 500 ms before the buffer runs dry. A level of 1200 would
            // give 700 and is raised to 1000.
            const long long timeout = std::max<long long>(level - timeoutMargin, inputTimeout);
            input.setTimeout(static_cast<unsigned int>(timeout));
        }
    }
    // The lock has ended here, so an overridden hook can use methods that take the mutex. The
    // steady clock keeps the elapsed time free of jumps in the system time.
    const auto elapsed = std::chrono::steady_clock::now() - startTime;
    onTimer(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

} // namespace vela
