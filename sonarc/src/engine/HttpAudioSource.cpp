#include "engine/HttpAudioSource.h"
#include "engine/PlaybackEnd.h"

#include "timings/Timings.h"

#include "MediaSourceProbe.h"
#include "QuotedText.h"
#include "audio/FrameSink.h"
#include "audio/FullBufferAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/MetadataExporter.h"
#include "audio/PlaybackThread.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

constexpr unsigned int kOpenTimeoutMs = 10000;
constexpr long long kReadyLevelMs = 10000;
constexpr int kPacketFifoMs = 57000;
constexpr int kPcmFifoMs = 3000;
constexpr int kAdjustEveryTicks = 25;

/// `callback` for the maps of `entry`, without those equal to the one before:
/// a stream repeats its title in every metadata block it likes, which is no
/// news. Made for each connection, so that a new one reports its first map
/// again. The exporter calls it on one thread at a time.
vela::MetadataExporter::MetadataCallback withoutRepeats(const std::string& entry,
                                                        HttpAudioSource::MetadataCallback callback) {
    auto last = std::make_shared<std::map<std::string, std::string>>();
    return [entry, callback = std::move(callback), last](std::map<std::string, std::string> metadata) {
        if (metadata == *last) {
            return;
        }
        *last = metadata;
        callback(entry, std::move(metadata));
    };
}

} // namespace

/// Written by the probe job, read under the source's mutex once `done`.
struct HttpAudioSource::ProbeOutcome {
    bool online = false;
    std::string failure;
    vela::Playlist playlist;
    std::atomic<bool> done{false};
};

/// Written by an open job, read under the source's mutex once `done`.
struct HttpAudioSource::OpenOutcome {
    vela::ReturnCode result = vela::ReturnCode::E_IO;
    std::string failure;
    std::atomic<bool> done{false};
};

HttpAudioSource::HttpAudioSource(const Poco::URI& url, const vela::FrameFormat& outputFormat, const std::string& name)
    : AudioSource(url.toString(), outputFormat, name),
      probe(std::make_shared<vela::MediaSourceProbe>(url)),
      input(std::make_shared<vela::StreamInput>()) {
    poco_information(logger, Poco::format("loaded url: '%s'", vela::quotedText(getUrl())));
    poco_information(logger, Poco::format("using input: %s", input->getObjectName()));
}

HttpAudioSource::~HttpAudioSource() {
    close();
    // Nobody opens this input again: a job still waiting on the network may
    // give up now instead of at its timeout. An ending pump's read is left
    // alone: the job that ends it cuts it off once it has stalled.
    if (!jobs.idle() && *endingPumps == 0) {
        input->abortOngoingIO();
    }
}

void HttpAudioSource::setUserAgent(const std::string& text) {
    userAgent = text;
    if (!text.empty()) {
        probe->setOptions({{"headers", std::map<std::string, std::string>{{"User-Agent", text}}}});
    }
}

void HttpAudioSource::setMetadataCallback(MetadataCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    metadataCallback = std::move(callback);
}

void HttpAudioSource::setTimeouts(int timeoutMs, int marginMs) {
    if (timeoutMs < 1 || marginMs < 0) {
        return;
    }
    readTimeoutMs = timeoutMs;
    timeoutMarginMs = marginMs;
    std::lock_guard<std::mutex> lock(mutex);
    input->setTimeout(static_cast<unsigned int>(timeoutMs));
}

std::string HttpAudioSource::getActiveResourceUrl() {
    std::lock_guard<std::mutex> lock(mutex);
    return activeResourceUrl;
}

std::int64_t HttpAudioSource::getBufferLevel(int scale) {
    std::lock_guard<std::mutex> lock(mutex);
    return chain ? chain->getBufferLevel(scale) : 0;
}

std::int64_t HttpAudioSource::getBufferSize(int scale) {
    std::lock_guard<std::mutex> lock(mutex);
    return chain ? chain->getBufferSize(scale) : 0;
}

vela::ReturnCode HttpAudioSource::openImpl() {
    retireAttempt(false);
    activeResourceUrl.clear();
    return vela::ReturnCode::OK;
}

void HttpAudioSource::closeImpl() {
    // A probe or open still waiting on the network is abandoned: it ends now
    // instead of at its time-out, and frees its worker for the next station.
    // The next attempt withdraws what they did not take.
    if (step == Step::PROBING) {
        probe->cut();
    } else if (step == Step::OPENING_ENTRY) {
        input->cut();
    }
    // The pump ends after its read in progress and drains the chain, as the
    // tear-down job asks too: had it ended without a drain, the job's flush
    // would cut stages that still deliver. The flush of the sink after this
    // frees a dispatcher blocked in the track's connector.
    if (playbackThread) {
        playbackThread->forceDrain();
    }
    activeResourceUrl.clear();
    retireAttempt(true);
}

vela::ReturnCode HttpAudioSource::startPlayback(std::shared_ptr<vela::FrameSink> target) {
    if (!chain || !exporter) {
        return vela::ReturnCode::E_BADSTATE;
    }
    poco_information(logger, Poco::format("attached to sink: %s", target ? target->getSinkName() : std::string()));
    exporter->setFrameSink(target);
    chain->startOutput();
    // It plays: the next failure is news again, whatever it is.
    reportedFailure.clear();
    return vela::ReturnCode::OK;
}

void HttpAudioSource::process(AudioSourceState current) {
    if (current == AudioSourceState::OPENING && !advanceOpening()) {
        // Until READY the step takes no playback event: the opening watches
        // the buffer itself.
        return;
    }
    if (current == AudioSourceState::RUNNING) {
        adjustTimeout();
    }
    takePlaybackEvent(current);
}

bool HttpAudioSource::advanceOpening() {
    switch (step) {
    case Step::IDLE:
        return startAttempt();
    case Step::PROBING:
        return takeProbeOutcome();
    case Step::OPENING_ENTRY:
        return takeOpenOutcome();
    case Step::BUFFERING:
        return checkBuffer();
    }
    return false;
}

bool HttpAudioSource::startAttempt() {
    // The jobs of the last attempt (a probe or open left running by a close,
    // a tear-down) must have ended before the input and probe are used again.
    const EngineTimePoint now = engineNow();
    if (!(nextAttempt < now) || !jobs.idle()) {
        return false;
    }
    nextAttempt = now + timings::get(Timing::httpAttemptInterval);
    // Cuts and aborts meant for the last attempt's jobs, which have ended.
    probe->withdrawCut();
    input->withdrawCut();
    input->withdrawAbort();
    step = Step::PROBING;
    auto outcome = std::make_shared<ProbeOutcome>();
    probeOutcome = outcome;
    auto sharedProbe = probe;
    jobs.add(
        [sharedProbe, outcome] {
            sharedProbe->refresh();
            outcome->online = sharedProbe->isOnline();
            outcome->failure = sharedProbe->getFailure();
            if (outcome->online) {
                outcome->playlist = sharedProbe->getPlaylist();
            }
            outcome->done = true;
        },
        "probe-" + getObjectName());
    return false;
}

bool HttpAudioSource::takeProbeOutcome() {
    if (!probeOutcome->done) {
        return false;
    }
    const auto outcome = std::move(probeOutcome);
    step = Step::IDLE;
    if (!outcome->online) {
        if (!playlist.empty()) {
            poco_information(logger, "url not online --> clear playlist");
            playlist.clear();
        }
        reportFailure(outcome->failure.empty() ? "not online" : outcome->failure);
        return false;
    }
    if (!(outcome->playlist == playlist)) {
        poco_information(logger, Poco::format("new playlist detected at '%s':\n%s", vela::quotedText(getUrl()),
                                              vela::quotedText(outcome->playlist.toString())));
        playlist = outcome->playlist;
    }
    entries.clear();
    for (const auto& entry : playlist.getAllEntries()) {
        entries.push_back(entry.toString());
    }
    entryIndex = 0;
    return startEntry();
}

bool HttpAudioSource::startEntry() {
    if (entryIndex >= entries.size()) {
        // Every entry failed: the source stays OPENING until the next attempt.
        step = Step::IDLE;
        return false;
    }
    const std::string entry = entries[entryIndex];
    input->setTimeout(kOpenTimeoutMs);
    activeResourceUrl = entry;
    poco_debug(logger, Poco::format("trying: %s", vela::quotedText(entry)));
    std::map<std::string, std::string> options;
    if (!userAgent.empty()) {
        options["user_agent"] = userAgent;
    }
    step = Step::OPENING_ENTRY;
    auto outcome = std::make_shared<OpenOutcome>();
    openOutcome = outcome;
    auto sharedInput = input;
    jobs.add(
        [sharedInput, entry, options, outcome] {
            outcome->result = sharedInput->open(entry, "", options, vela::CodecId::UNKNOWN);
            outcome->failure = sharedInput->getFailure();
            outcome->done = true;
        },
        "open-" + getObjectName());
    return false;
}

bool HttpAudioSource::takeOpenOutcome() {
    if (!openOutcome->done) {
        return false;
    }
    const vela::ReturnCode result = openOutcome->result;
    const std::string failure = openOutcome->failure;
    openOutcome.reset();
    const std::string& entry = entries[entryIndex];
    // The four outcome lines below are logged at FATAL: the level is required, not a sign of a crash.
    if (!result.ok) {
        // The input's own account names the cause (a refused certificate, a
        // proxy's answer) where the result says "I/O Error".
        poco_fatal(logger,
                   Poco::format("failed to open '%s': %s", vela::quotedText(entry),
                                failure.empty() ? result.text : result.text + " (" + vela::quotedText(failure) + ")"));
        reportFailure(failure.empty() ? result.text : vela::quotedText(failure));
        return abandonEntry(false);
    }
    const auto info = input->getSourceInfo();
    if (!info) {
        poco_fatal(logger, "could not get source info");
        return abandonEntry(true);
    }
    poco_debug(logger, "looking for a suitable stream...");
    const auto& streams = info->streams;
    const auto found = std::find_if(streams.begin(), streams.end(), [](const auto& stream) {
        return stream && stream->getCodecId() != vela::CodecId::UNKNOWN;
    });
    if (found == streams.end()) {
        poco_fatal(logger, "no suitable stream found.");
        return abandonEntry(true);
    }
    const std::size_t position = static_cast<std::size_t>(found - streams.begin());
    poco_fatal(logger, Poco::format("stream found at position %z", position));
    return buildPlayback(position);
}

bool HttpAudioSource::buildPlayback(std::size_t streamIndex) {
    const auto info = input->getSourceInfo();
    std::shared_ptr<vela::FullBufferAlgorithm> algorithm;
    try {
        vela::GenericDecoderChain::Config config;
        config.streamInfo = info->streams[streamIndex];
        config.outputFormat = outputFormat;
        config.packetFifoMs = kPacketFifoMs;
        config.pcmFifoMs = kPcmFifoMs;
        config.resampleAlgorithm = vela::ResampleAlgorithm::SMOOTH;
        config.enableLevelMeter = false;
        chain = std::make_shared<vela::GenericDecoderChain>(config);
        algorithm = std::make_shared<vela::FullBufferAlgorithm>(static_cast<int>(kReadyLevelMs),
                                                                vela::SilenceFeedMode::WAIT_FOR_DATA);
        playbackThread = std::make_shared<vela::PlaybackThread>(input, chain, algorithm);
    } catch (const std::exception& e) {
        // A stream the decoder cannot take is one more entry that failed.
        poco_error(logger, Poco::format("cannot decode '%s': %s", vela::quotedText(entries[entryIndex]),
                                        vela::quotedText(e.what())));
        return abandonEntry(true);
    }
    poco_information(logger, Poco::format("using chain %s:\n%s", chain->getObjectName(), chain->toString()));
    poco_information(logger, Poco::format("using playback thread=%s algo=%s", playbackThread->getObjectName(),
                                          algorithm->getObjectName()));
    exporter = std::make_shared<vela::MetadataExporter>();
    if (metadataCallback) {
        exporter->setMetadataCallback(withoutRepeats(entries[entryIndex], metadataCallback));
    }
    chain->attachSink(exporter);
    step = Step::BUFFERING;
    return checkBuffer();
}

bool HttpAudioSource::checkBuffer() {
    const bool draining = playbackThread->isDraining();
    const bool full = chain->getBufferLevel(1000) >= kReadyLevelMs;
    if (!draining && !full && !playbackThread->isFinished()) {
        return false;
    }
    if ((draining || full) && setReady() == AudioSourceState::READY) {
        step = Step::IDLE;
        return true;
    }
    poco_error(logger, "failed to become READY");
    return abandonEntry(true);
}

bool HttpAudioSource::abandonEntry(bool closeInput) {
    retireAttempt(closeInput);
    ++entryIndex;
    return startEntry();
}

void HttpAudioSource::takePlaybackEvent(AudioSourceState current) {
    if (!playbackThread) {
        return;
    }
    playbackThread->onTimerEvent();
    vela::PlaybackEvent event;
    if (!playbackThread->readEvent(&event)) {
        return;
    }
    // Logged at FATAL: the level is required, not a sign of a crash.
    poco_fatal(logger, Poco::format("playback event: %s", vela::getPlaybackEventName(event)));
    switch (event) {
    case vela::PlaybackEvent::FINISHED:
        closeLocked();
        break;
    case vela::PlaybackEvent::INPUT_TIMEOUT:
    case vela::PlaybackEvent::INPUT_EOF:
    case vela::PlaybackEvent::INPUT_ERROR:
        if (current == AudioSourceState::RUNNING) {
            // What is buffered still plays; the manager fades it out.
            poco_notice(logger, Poco::format("current buffer: %d ms", static_cast<int>(chain->getBufferLevel(1000))));
        } else {
            chain->flushChain();
        }
        setClosing();
        break;
    case vela::PlaybackEvent::INPUT_AVAILABLE:
        break;
    }
}

void HttpAudioSource::reportFailure(const std::string& reason) {
    // Attempts come every few seconds: an operator needs the reason once,
    // not once per attempt.
    if (reason == reportedFailure) {
        return;
    }
    reportedFailure = reason;
    poco_warning(logger, Poco::format("url cannot be opened: %s", reason));
}

void HttpAudioSource::adjustTimeout() {
    ++tickCount;
    const int margin = timeoutMarginMs;
    if (margin == 0 || tickCount % kAdjustEveryTicks != 0 || !chain) {
        return;
    }
    const long long level = chain->getBufferLevel(1000) - margin;
    input->setTimeout(static_cast<unsigned int>(std::max<long long>(readTimeoutMs, level)));
}

void HttpAudioSource::retireAttempt(bool closeInput) {
    step = Step::IDLE;
    probeOutcome.reset();
    openOutcome.reset();
    auto thread = std::move(playbackThread);
    auto oldChain = std::move(chain);
    auto oldExporter = std::move(exporter);
    if (!thread && !oldChain && !oldExporter && !closeInput) {
        return;
    }
    // The pump may sit in a read for up to the input's timeout and the
    // dispatchers in their sinks: their owners join them, so they go here, in
    // this order, and the input is closed only once the pump is gone.
    const bool withPump = thread && oldChain && oldExporter;
    if (withPump) {
        ++*endingPumps;
    }
    jobs.add(
        // Moved, not copied: should the job end first, no release may fall to
        // this thread, which holds the source's mutex.
        [thread = std::move(thread), oldChain = std::move(oldChain), oldExporter = std::move(oldExporter),
         sharedInput = input, closeInput, withPump, ending = endingPumps]() mutable {
            bool stalled = false;
            if (withPump) {
                // Titles of audio that is never heard are not passed on.
                oldExporter->setMetadataCallback({});
                // The next entry may open the input within the same attempt.
                stalled = !endPlayback(*thread, *oldChain, *sharedInput, StalledRead::ABORT_ONE_CALL);
            }
            thread.reset();
            if (stalled) {
                // An abort the stalled read did not take would fail the next opening.
                sharedInput->withdrawAbort();
            }
            if (withPump) {
                --*ending;
            }
            oldChain.reset();
            oldExporter.reset();
            if (closeInput) {
                sharedInput->close();
            }
        },
        "teardown-" + getObjectName());
}
