/*
 * Audio frames are encoded once, in a single GenericEncoderChain, and the resulting packets fan
 * out through a PacketReplicator to each recorded StreamOutput, directly or by way of a
 * PacketDelay. The chain is created late, when both an input format and an output are known, so
 * earlier settings wait in plain fields and are copied into the chain's configuration at that
 * moment. Enabling and disabling set flags and switch the chain's output; the next writeFrame
 * compares the flags and reports the start or stop. The public class holds no state of its own
 * beyond the Impl it forwards to.
 */
#include "audio/StreamerEndpoint.h"

#include "audio/AudioEncoder.h"
#include "audio/FrameSinkImpl.h"
#include "audio/GenericEncoderChain.h"
#include "audio/PacketDelay.h"
#include "audio/PacketReplicator.h"
#include "audio/StreamOutput.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vela {

namespace {

// Prints the title even for an empty map, then one line per pair in key order.
void logOptions(Poco::Logger& log, const char* title, const std::map<std::string, std::string>& options) {
    poco_information(log, title);
    for (const auto& [key, value] : options) {
        poco_information_f2(log, "%s: %s", key, value);
    }
}

} // namespace

/// Lock order: `mutex`, then the chain's. Every operation takes `mutex`, so
/// nothing is rewired under a write; writes hold it throughout.
class StreamerEndpoint::Impl : public FrameSinkImpl {
public:
    // Ties an output to the delay line in front of it. The output is kept here even when the
    // replicator sees only the delay, because opening, closing and the error text need the output
    // itself.
    struct Output {
        std::shared_ptr<StreamOutput> output;
        /// Empty for an output added without delay.
        std::shared_ptr<PacketDelay> delay;
    };

    // The encoder side starts as interleaved 16-bit at the requested rate and layout; createChain
    // may still replace the layout. The replicator exists from the start, so outputs can join it
    // before there is a chain to feed it.
    Impl(const ObjectBase& owner, CodecId codec, int sampleRate, ChannelLayout layout, bool globalHeader)
        : FrameSinkImpl(owner.getObjectName(), &owner.getLogger()),
          log(owner.getLogger()),
          codecId(codec),
          globalHeader(globalHeader),
          encoderFormat(layout, SampleFormat::S16I, sampleRate),
          replicator(std::make_shared<PacketReplicator>()) {}

    ReturnCode writeFrame(AudioFrame& frame) override;
    // The mutex stays held until the chain has drained, so a concurrent write, enable or disable
    // waits for the whole drain.
    void drain() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (chain) {
            chain->drain(true);
        }
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (chain) {
            chain->flush();
        }
    }

    ReturnCode setInFrameFormat(const FrameFormat& format);
    ReturnCode addOutput(const std::shared_ptr<StreamOutput>& output, unsigned int delayMs);
    ReturnCode setEncoderOptions(const std::map<std::string, std::string>& options);
    ReturnCode setInputDelay(unsigned int delayMs);
    ReturnCode setTriggerOnLevel(double thresholdDb, int windowMs);
    ReturnCode enableOneOutputMode();
    ReturnCode setOutputOptions(const std::map<std::string, std::string>& proto,
                                const std::map<std::string, std::string>& muxer);
    ReturnCode setGain(double value);
    // An empty function turns the reports off, as report() tests it before the call.
    void setStatusCallback(const std::function<void(bool, std::string)>& callback) {
        std::lock_guard<std::mutex> lock(mutex);
        statusCallback = callback;
    }
    ReturnCode enable();
    void disable(bool close);
    // Reads two atomics without the lock, so it can be polled while a write is blocked. A level
    // trigger plays no part: the result can be true while the trigger keeps the outputs closed.
    bool isStreaming() const { return streaming && encodingStarted; }
    // Returns a copied list, so the caller can walk it without the lock while outputs are being
    // added.
    std::vector<std::shared_ptr<StreamOutput>> getOutputs() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<StreamOutput>> result;
        for (const Output& recorded : outputs) {
            result.push_back(recorded.output);
        }
        return result;
    }
    int getFrameSize() const {
        std::lock_guard<std::mutex> lock(mutex);
        return chain ? chain->getFrameSize() : 0;
    }

private:
    /// A refusal of a setting that the chain fixed.
    ReturnCode refuseOnceBuilt(const char* message) {
        poco_error(log, message);
        return ReturnCode::E_BADSTATE;
    }
    /// Throws what the chain's construction throws; no chain is stored then.
    void createChain();
    ReturnCode setupOutput(const Output& recorded);
    void record(const Output& recorded);
    void onLevelStatus(bool above);
    // Runs with `mutex` held: writeFrame calls it directly, and onLevelStatus is entered from a
    // write.
    void report(bool streamingNow, const std::string& text) {
        if (statusCallback) {
            statusCallback(streamingNow, text);
        }
    }

    Poco::Logger& log;
    const CodecId codecId;
    const bool globalHeader;
    // The default never reaches an encoder: createChain runs only after setInFrameFormat has
    // stored a format.
    FrameFormat inputFormat{ChannelLayout::STEREO, SampleFormat::S16I, 48000};
    FrameFormat encoderFormat;
    std::shared_ptr<GenericEncoderChain> chain;
    bool oneOutputMode = false;
    std::vector<Output> outputs;
    // Kept for the endpoint's whole life and attached to the chain as its sink in createChain.
    std::shared_ptr<PacketReplicator> replicator;
    /// Read by isStreaming without the lock.
    std::atomic<bool> streaming{false};
    // Follows `streaming` with a lag of up to one write. The difference between the two tells
    // writeFrame that a start or stop still has to be reported.
    std::atomic<bool> encodingStarted{false};
    /// Until the first enable the chain's switch would hold a writer, and
    /// with it `mutex`, which enable needs: such frames are dropped here.
    bool enabledOnce = false;
    // The last value accepted, kept so that a chain created later begins with it.
    double gain = 1.0;
    mutable std::mutex mutex;
    std::function<void(bool, std::string)> statusCallback;
    std::map<std::string, std::string> protoOptions;
    std::map<std::string, std::string> muxerOptions;
    std::map<std::string, std::string> encoderOptions;
    bool levelTriggerEnabled = false;
    double levelThresholdDb = 0.0;
    std::int32_t levelWindowMs = 0;
    std::uint32_t inputDelayMs = 0;
    // Becomes true only after each output recorded so far has received its stream; addOutput
    // relies on it to decide whether it can set an output up at once.
    bool inputFormatSet = false;
};

void StreamerEndpoint::Impl::createChain() {
    // One-output mode encodes with the input's channels, keeping the encoder's own sample format
    // and rate. With an encoder asked for as stereo at 44100 and mono input at 48000, the result
    // is mono at 44100. This has to come before the configuration copies encoderFormat.
    if (oneOutputMode) {
        encoderFormat =
            FrameFormat(inputFormat.channelLayout(), encoderFormat.sampleFormat(), encoderFormat.sampleRate());
    }
    GenericEncoderChain::Config config;
    config.inputFormat = inputFormat;
    config.codecId = codecId;
    config.encoderFormat = encoderFormat;
    config.globalHeader = globalHeader;
    config.encoderOptions = encoderOptions;
    config.inputDelayMs = inputDelayMs;
    config.enableLevelTrigger = levelTriggerEnabled;
    config.levelThresholdDb = levelThresholdDb;
    config.levelWindowMs = levelWindowMs;
    // The chain is wired through a local pointer and stored last, because a non-null `chain` is
    // what the other methods take as proof that the settings are fixed.
    auto created = std::make_shared<GenericEncoderChain>(config);
    created->attachSink(replicator);
    static_cast<void>(created->setGain(gain));
    // The callback is installed only with the trigger on; without it writeFrame reports starts and
    // stops instead.
    if (levelTriggerEnabled) {
        created->setOnLevelStatusCallback([this](bool above) { onLevelStatus(above); });
    }
    chain = std::move(created);
}

// Needs an existing chain and the caller's lock. The encoder becomes a stream of the output, which
// must happen before that output is first opened.
ReturnCode StreamerEndpoint::Impl::setupOutput(const Output& recorded) {
    const std::shared_ptr<AudioEncoder> encoder = chain->getEncoder();
    const ReturnCode added = recorded.output->getOutputInfo()->addStream(encoder);
    if (added != ReturnCode::OK) {
        return added;
    }
    if (recorded.delay) {
        // The encoder's packets carry their durations in its time base.
        recorded.delay->setTimebase(encoder->getTimebase());
    }
    return ReturnCode::OK;
}

// Only a recorded output joins the replicator: one whose set-up failed would
// refuse every packet.
void StreamerEndpoint::Impl::record(const Output& recorded) {
    // A delay line already has the output as its sink from addOutput, so joining both to the
    // replicator would deliver each packet twice.
    if (recorded.delay) {
        replicator->addPacketSink(recorded.delay);
    } else {
        replicator->addPacketSink(recorded.output);
    }
    outputs.push_back(recorded);
}

// May be called again while no chain exists, the last format winning. Once an output is recorded,
// the call also builds the chain, which fixes the format.
ReturnCode StreamerEndpoint::Impl::setInFrameFormat(const FrameFormat& format) {
    std::lock_guard<std::mutex> lock(mutex);
    if (chain) {
        return refuseOnceBuilt("Not possible to change input format! Encoder chain already created.");
    }
    inputFormat = format;
    // These outputs joined the replicator when they were recorded, so only their stream set-up is
    // left, done in the order they were added.
    if (!outputs.empty()) {
        createChain();
        for (const Output& recorded : outputs) {
            const ReturnCode setUp = setupOutput(recorded);
            if (setUp != ReturnCode::OK) {
                return setUp;
            }
        }
    }
    inputFormatSet = true;
    return ReturnCode::OK;
}

ReturnCode StreamerEndpoint::Impl::addOutput(const std::shared_ptr<StreamOutput>& output, unsigned int delayMs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (oneOutputMode && !outputs.empty()) {
        poco_error(log, "working in compatibility mode. It only accepts one output");
        return ReturnCode::E_BADSTATE;
    }
    // Compares pointers, not targets: two StreamOutput objects with the same URI both pass.
    if (!oneOutputMode && std::any_of(outputs.begin(), outputs.end(),
                                      [&](const Output& recorded) { return recorded.output == output; })) {
        poco_error(log, "Duplicated output!");
        return ReturnCode::E_BADVAL;
    }
    poco_information_f2(log, "Adding output '%s' with delay %?dms", output->getObjectName(), delayMs);
    // A delay of 0 creates no delay line, so packets go straight from the replicator to the
    // output.
    Output candidate{output, nullptr};
    if (delayMs != 0) {
        candidate.delay = std::make_shared<PacketDelay>(delayMs);
        candidate.delay->setPacketSink(output);
    }
    // Without an input format there is no encoder to describe a stream, so the output is only
    // recorded and setInFrameFormat sets it up later. In one-output mode the chain comes from
    // setInFrameFormat as well, so that call has to follow this one.
    if (oneOutputMode || !inputFormatSet) {
        record(candidate);
        return ReturnCode::OK;
    }
    // The first output after the format builds the chain; later ones share its encoder. The chain
    // stays even if the set-up below fails, and the settings are fixed from then on.
    if (!chain) {
        createChain();
    }
    const ReturnCode setUp = setupOutput(candidate);
    if (setUp != ReturnCode::OK) {
        return setUp;
    }
    record(candidate);
    return ReturnCode::OK;
}

// Replaces the whole map, so options from an earlier call are not merged in.
ReturnCode StreamerEndpoint::Impl::setEncoderOptions(const std::map<std::string, std::string>& options) {
    std::lock_guard<std::mutex> lock(mutex);
    if (chain) {
        return refuseOnceBuilt("encoder chain already created");
    }
    logOptions(log, "Set encoder options:", options);
    encoderOptions = options;
    return ReturnCode::OK;
}

// Delays the audio before encoding, for all outputs alike, whereas the delay given to addOutput
// holds back the packets of one output.
ReturnCode StreamerEndpoint::Impl::setInputDelay(unsigned int delayMs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (chain) {
        return refuseOnceBuilt("encoder chain is already created");
    }
    inputDelayMs = delayMs;
    return ReturnCode::OK;
}

// There is no call to switch the trigger off again; a repeated call before the chain exists only
// replaces the two values.
ReturnCode StreamerEndpoint::Impl::setTriggerOnLevel(double thresholdDb, int windowMs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (chain) {
        return refuseOnceBuilt("encoder chain is already created");
    }
    levelThresholdDb = thresholdDb;
    levelWindowMs = windowMs;
    levelTriggerEnabled = true;
    return ReturnCode::OK;
}

ReturnCode StreamerEndpoint::Impl::enableOneOutputMode() {
    std::lock_guard<std::mutex> lock(mutex);
    if (oneOutputMode) {
        return ReturnCode::OK;
    }
    // The mode has to be chosen before the first output, since addOutput treats the two modes
    // differently and createChain reads the mode for the channel layout. Repeating the call is
    // harmless, as the test above returns OK first.
    if (!outputs.empty()) {
        poco_error(log, "Encoder chain already working in a different mode");
        return ReturnCode::E_BADSTATE;
    }
    oneOutputMode = true;
    return ReturnCode::OK;
}

ReturnCode StreamerEndpoint::Impl::setOutputOptions(const std::map<std::string, std::string>& proto,
                                                    const std::map<std::string, std::string>& muxer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!oneOutputMode) {
        poco_error(log, "Function not supported for an encoder chain with multiple outputs");
        return ReturnCode::E_BADSTATE;
    }
    logOptions(log, "Set protocol options:", proto);
    protoOptions = proto;
    logOptions(log, "Set muxer options:", muxer);
    muxerOptions = muxer;
    // While not streaming the options are just kept, and the next enable() opens the output with
    // them.
    if (!streaming || outputs.empty()) {
        return ReturnCode::OK;
    }
    const std::shared_ptr<StreamOutput>& output = outputs.front().output;
    // openStream refuses an output that is already open with E_BADSTATE, so new options take
    // effect only after a close. The caller receives the result of the reopening.
    if (output->isOpen()) {
        output->closeStream();
    }
    return output->openStream(protoOptions, muxerOptions);
}

ReturnCode StreamerEndpoint::Impl::setGain(double value) {
    std::lock_guard<std::mutex> lock(mutex);
    // With no chain to judge it, the value is stored as given and passed on by createChain. Later
    // a value is stored only if the chain accepts it, so a refused one leaves `gain` unchanged.
    if (!chain) {
        gain = value;
        return ReturnCode::OK;
    }
    const ReturnCode result = chain->setGain(value);
    if (result == ReturnCode::OK) {
        gain = value;
    }
    return result;
}

ReturnCode StreamerEndpoint::Impl::enable() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!chain) {
        poco_error(log, "encoder chain is not created");
        return ReturnCode::E_BADSTATE;
    }
    // An output the caller has already opened is left as it is. Any failure to open becomes E_IO
    // and returns before the flags change, so the endpoint stays disabled.
    if (oneOutputMode && !outputs.empty() && !outputs.front().output->isOpen()) {
        if (outputs.front().output->openStream(protoOptions, muxerOptions) != ReturnCode::OK) {
            return ReturnCode::E_IO;
        }
    }
    streaming = true;
    // Never reset: after a later disable, frames still go on to the chain instead of being dropped
    // at the top of writeFrame.
    enabledOnce = true;
    chain->startOutput();
    poco_information(log, "Encoder chain is enabled");
    return ReturnCode::OK;
}

void StreamerEndpoint::Impl::disable(bool close) {
    poco_information_f1(log, "Disable streamer endpoint. Closing(%s)", std::string(close ? "yes" : "no"));
    std::lock_guard<std::mutex> lock(mutex);
    if (chain) {
        chain->stopOutput();
    }
    // In normal mode `close` has no effect, because those outputs are opened and closed by the
    // caller.
    if (close && oneOutputMode && !outputs.empty()) {
        outputs.front().output->closeStream();
    }
    // encodingStarted is left alone on purpose of the reporting: the next writeFrame sees the
    // mismatch and reports the stop. If no further frame arrives, no stop is reported.
    streaming = false;
}

ReturnCode StreamerEndpoint::Impl::writeFrame(AudioFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!chain) {
        return ReturnCode::E_BADSTATE;
    }
    if (!enabledOnce) {
        return ReturnCode::OK;
    }
    // Reports each change once. After enable the first write finds true/false and reports the
    // start; after disable the next write finds false/true and reports the stop; writes in between
    // find equal flags and stay silent. With a level trigger the flags still move, but
    // onLevelStatus does the reporting.
    if (streaming && !encodingStarted) {
        encodingStarted = true;
        if (!levelTriggerEnabled) {
            report(true, "Start encoding");
        }
    } else if (!streaming && encodingStarted) {
        encodingStarted = false;
        if (!levelTriggerEnabled) {
            report(false, "Stop encoding");
        }
    }
    if (chain->writeFrame(frame) != ReturnCode::OK) {
        poco_warning(log, "Streamer error");
        // Both flags are cleared together, so the next write sees no difference and adds no second
        // stop report. Writing resumes as streaming only after another enable().
        streaming = false;
        encodingStarted = false;
        chain->stopOutput();
        if (oneOutputMode && !outputs.empty()) {
            outputs.front().output->closeStream();
        }
        // Sent with a level trigger too, unlike the start and stop reports above.
        report(false, outputs.empty() ? std::string() : outputs.front().output->getLastErrorMsg());
    }
    // The graph feeding the endpoint keeps running: failures go out of band.
    return ReturnCode::OK;
}

// Called by the chain, on the writer's thread, while `mutex` is held there.
void StreamerEndpoint::Impl::onLevelStatus(bool above) {
    // Must not lock `mutex`: the writer already holds it, and std::mutex is not recursive.
    if (above) {
        for (const Output& recorded : outputs) {
            // Reopens with the options of the output's last successful open, not with the
            // endpoint's stored ones. Outputs that are already open are skipped, and one that
            // fails to open does not keep the others from being tried.
            if (!recorded.output->isOpen()) {
                static_cast<void>(recorded.output->openStream(recorded.output->getProtoOptions(),
                                                              recorded.output->getMuxerOptions()));
            }
        }
        report(true, "Audio level above trigger, start streaming...");
    } else {
        report(false, "Audio level below trigger, stop streaming...");
        // Closed outputs stay recorded and in the replicator, so the next rise can open them
        // again. Closing one that is already closed does nothing.
        for (const Output& recorded : outputs) {
            recorded.output->closeStream();
        }
    }
}

// Impl takes its name and logger from *this, which works because the ObjectBase part is
// constructed before the members. The sink base gets a plain pointer; ownership stays with `impl`.
StreamerEndpoint::StreamerEndpoint(CodecId codec, int sampleRate, ChannelLayout layout, bool globalHeader)
    : ObjectBase("streamer-endpoint"),
      impl(std::make_unique<Impl>(*this, codec, sampleRate, layout, globalHeader)) {
    setFrameSinkImpl(impl.get());
}

// Defined here because unique_ptr needs the complete Impl to delete it.
StreamerEndpoint::~StreamerEndpoint() = default;

ReturnCode StreamerEndpoint::setInFrameFormat(const FrameFormat& format) {
    return impl->setInFrameFormat(format);
}

ReturnCode StreamerEndpoint::addOutput(const std::shared_ptr<StreamOutput>& output, unsigned int delayMs) {
    return impl->addOutput(output, delayMs);
}

ReturnCode StreamerEndpoint::setEncoderOptions(const std::map<std::string, std::string>& options) {
    return impl->setEncoderOptions(options);
}

ReturnCode StreamerEndpoint::setInputDelay(unsigned int delayMs) {
    return impl->setInputDelay(delayMs);
}

ReturnCode StreamerEndpoint::setTriggerOnLevel(double thresholdDb, int windowMs) {
    return impl->setTriggerOnLevel(thresholdDb, windowMs);
}

ReturnCode StreamerEndpoint::enableOneOutputMode() {
    return impl->enableOneOutputMode();
}

ReturnCode StreamerEndpoint::setOutputOptions(const std::map<std::string, std::string>& protoOptions,
                                              const std::map<std::string, std::string>& muxerOptions) {
    return impl->setOutputOptions(protoOptions, muxerOptions);
}

ReturnCode StreamerEndpoint::setGain(double gain) {
    return impl->setGain(gain);
}

void StreamerEndpoint::setStatusCallback(const std::function<void(bool, std::string)>& callback) {
    impl->setStatusCallback(callback);
}

ReturnCode StreamerEndpoint::enable() {
    return impl->enable();
}

void StreamerEndpoint::disable(bool close) {
    impl->disable(close);
}

bool StreamerEndpoint::isStreaming() const {
    return impl->isStreaming();
}

std::vector<std::shared_ptr<StreamOutput>> StreamerEndpoint::getOutputs() const {
    return impl->getOutputs();
}

int StreamerEndpoint::getFrameSize() const {
    return impl->getFrameSize();
}

} // namespace vela
