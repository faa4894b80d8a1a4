#include "engine/RtpAudioSource.h"
#include "engine/PlaybackEnd.h"

#include "timings/Timings.h"
#include "common/ExceptionText.h"

#include "QuotedText.h"
#include "audio/FrameSink.h"
#include "audio/FullBufferAlgorithm.h"
#include "audio/GenericDecoderChain.h"
#include "audio/PlaybackThread.h"
#include "audio/SdpGenerator.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <exception>

namespace {

constexpr unsigned int kOpenTimeoutMs = 10000;
constexpr unsigned int kDataTimeoutMs = 250;

/// Why an opened input cannot be played, or nullptr; `stream` gets the stream
/// to decode.
const char* unplayable(const vela::StreamInput& input, std::shared_ptr<const vela::StreamInfo>& stream) {
    const auto info = input.getSourceInfo();
    if (!info) {
        return "could not get input info.";
    }
    if (info->streams.empty()) {
        return "source info has no streams.";
    }
    const auto& first = info->streams.front();
    if (!first || first->getCodecId() == vela::CodecId::UNKNOWN) {
        return "stream is not playable - unknown codec.";
    }
    stream = first;
    return nullptr;
}

} // namespace

/// Written by the open job, read under the source's mutex once `done`.
struct RtpAudioSource::OpenOutcome {
    vela::ReturnCode result = vela::ReturnCode::E_IO;
    /// Set when the input opened but cannot be played; it is closed again.
    const char* problem = nullptr;
    std::shared_ptr<const vela::StreamInfo> stream;
    std::atomic<bool> done{false};
};

RtpAudioSource::RtpAudioSource(const Poco::URI& url, const vela::FrameFormat& outputFormat, const std::string& name)
    : AudioSource(url.toString(), outputFormat, name),
      input(std::make_shared<vela::StreamInput>()) {
    poco_information(logger, Poco::format("loaded url: %s", vela::quotedText(getUrl())));
}

RtpAudioSource::~RtpAudioSource() {
    close();
}

vela::ReturnCode RtpAudioSource::configureBuffers(int inMs, int outMs, int readyMs) {
    const AudioSourceState current = getState();
    if (current != AudioSourceState::CLOSED) {
        poco_error(logger,
                   Poco::format("cannot configure buffers from state %s", std::string(audioSourceStateName(current))));
        return vela::ReturnCode::E_BADSTATE;
    }
    inputBufferMs = inMs;
    outputBufferMs = outMs;
    readyThresholdMs = readyMs;
    const long long buffers = static_cast<long long>(inMs) + outMs;
    if (readyMs >= buffers - 24 || (buffers < 50 && readyMs != 0)) {
        poco_warning(logger, Poco::format("dangerous buffer configuration: in=%ums out=%ums ready_th=%ums - lockup may "
                                          "occur!",
                                          static_cast<unsigned>(inMs), static_cast<unsigned>(outMs),
                                          static_cast<unsigned>(readyMs)));
    }
    return vela::ReturnCode::OK;
}

std::string RtpAudioSource::getActiveResourceUrl() {
    return getUrl();
}

std::int64_t RtpAudioSource::getBufferLevel(int unit) {
    std::lock_guard<std::mutex> lock(mutex);
    return chain ? chain->getBufferLevel(unit) : 0;
}

std::int64_t RtpAudioSource::getBufferSize(int unit) {
    std::lock_guard<std::mutex> lock(mutex);
    return chain ? chain->getBufferSize(unit) : 0;
}

vela::ReturnCode RtpAudioSource::openImpl() {
    return vela::ReturnCode::OK;
}

void RtpAudioSource::closeImpl() {
    if (playbackThread) {
        // The pump ends after its read in progress and drains the chain, as
        // the tear-down job asks too: had it ended without a drain, the job's
        // flush would cut stages that still deliver. The flush of the sink
        // after this frees a dispatcher blocked in the track's connector.
        playbackThread->forceDrain();
    } else {
        // An open in progress gives up now instead of at its timeout, with
        // every call it still makes; the next opening withdraws the cut.
        input->cut();
    }
    retireOpening();
}

vela::ReturnCode RtpAudioSource::startPlayback(std::shared_ptr<vela::FrameSink> target) {
    if (!chain) {
        return vela::ReturnCode::E_BADSTATE;
    }
    chain->attachSink(target);
    chain->startOutput();
    poco_information(logger, "started playback");
    return vela::ReturnCode::OK;
}

void RtpAudioSource::process(AudioSourceState current) {
    if (current == AudioSourceState::OPENING) {
        advanceOpening();
    }
    takePlaybackEvent(current);
}

void RtpAudioSource::advanceOpening() {
    switch (step) {
    case Step::IDLE:
        startOpening();
        break;
    case Step::OPENING_INPUT:
        takeOpenOutcome();
        break;
    case Step::BUFFERING:
        if (chain->getBufferLevel(1000) >= readyThresholdMs) {
            setReady();
        }
        break;
    }
}

void RtpAudioSource::startOpening() {
    // The input is reused: the last opening's tear-down must have ended.
    const EngineTimePoint now = engineNow();
    if (now < nextOpening || !jobs.idle()) {
        return;
    }
    nextOpening = now + timings::get(Timing::rtpOpeningInterval);
    input->setTimeout(kOpenTimeoutMs);
    std::string sdp;
    try {
        if (!Poco::URI(getUrl()).getQueryParameters().empty()) {
            sdp = vela::SdpGenerator::forUrl(getUrl());
        }
    } catch (const std::exception& e) {
        poco_error(logger, Poco::format("exception getting SDP: url='%s' 'msg='%s'", vela::quotedText(getUrl()),
                                        vela::quotedText(exceptionText(e))));
        return;
    }
    // A cut or an abort meant for the last opening must not end this one.
    input->withdrawCut();
    input->withdrawAbort();
    step = Step::OPENING_INPUT;
    auto outcome = std::make_shared<OpenOutcome>();
    openOutcome = outcome;
    jobs.add(
        [sharedInput = input, url = getUrl(), sdp, outcome] {
            outcome->result =
                sdp.empty() ? sharedInput->open(url, "", {}, vela::CodecId::UNKNOWN) : sharedInput->openSdp(sdp);
            if (outcome->result.ok) {
                outcome->problem = unplayable(*sharedInput, outcome->stream);
                if (outcome->problem != nullptr) {
                    sharedInput->close();
                }
            }
            outcome->done = true;
        },
        "open-" + getObjectName());
}

void RtpAudioSource::takeOpenOutcome() {
    if (!openOutcome->done) {
        return;
    }
    const auto outcome = std::move(openOutcome);
    step = Step::IDLE;
    if (!outcome->result.ok) {
        poco_information(logger, Poco::format("failed to open input: %s", outcome->result.text));
        return;
    }
    if (outcome->problem != nullptr) {
        poco_error(logger, outcome->problem);
        return;
    }
    buildPlayback(*outcome);
}

void RtpAudioSource::buildPlayback(const OpenOutcome& outcome) {
    std::shared_ptr<vela::GenericDecoderChain> newChain;
    std::shared_ptr<vela::PlaybackThread> newThread;
    try {
        vela::GenericDecoderChain::Config config;
        config.streamInfo = outcome.stream;
        config.outputFormat = outputFormat;
        config.packetFifoMs = inputBufferMs;
        config.pcmFifoMs = outputBufferMs;
        config.resampleAlgorithm = vela::ResampleAlgorithm::SMOOTH;
        config.enableLevelMeter = false;
        newChain = std::make_shared<vela::GenericDecoderChain>(config);
        static_cast<void>(newChain->setDispatchMode(vela::SilenceFeedMode::FEED_WHEN_EMPTY));
        const auto algorithm =
            std::make_shared<vela::FullBufferAlgorithm>(readyThresholdMs, vela::SilenceFeedMode::WAIT_FOR_DATA);
        newThread = std::make_shared<vela::PlaybackThread>(input, newChain, algorithm);
    } catch (const std::exception& e) {
        // The input is open without a chain: it goes, and the next opening
        // starts from the beginning.
        poco_error(logger, Poco::format("exception building chain: %s", vela::quotedText(exceptionText(e))));
        chain = std::move(newChain);
        retireOpening();
        return;
    }
    chain = std::move(newChain);
    playbackThread = std::move(newThread);
    step = Step::BUFFERING;
    poco_information(logger, Poco::format("source loaded: input=%s thread=%s chain=%s:\n%s", input->getObjectName(),
                                          playbackThread->getObjectName(), chain->getObjectName(), chain->toString()));
}

void RtpAudioSource::takePlaybackEvent(AudioSourceState current) {
    if (!playbackThread) {
        return;
    }
    vela::PlaybackEvent event;
    if (!playbackThread->readEvent(&event)) {
        return;
    }
    poco_debug(logger, Poco::format("got playback event: %s", vela::getPlaybackEventName(event)));
    switch (event) {
    case vela::PlaybackEvent::INPUT_AVAILABLE:
        input->setTimeout(kDataTimeoutMs);
        poco_information(logger, "input data is available");
        break;
    case vela::PlaybackEvent::INPUT_TIMEOUT:
    case vela::PlaybackEvent::INPUT_EOF:
    case vela::PlaybackEvent::INPUT_ERROR:
        // A running source plays out what it holds; the manager fades it.
        if (current != AudioSourceState::RUNNING && chain) {
            chain->flushChain();
        }
        setClosing();
        break;
    case vela::PlaybackEvent::FINISHED:
        closeLocked();
        break;
    }
}

void RtpAudioSource::retireOpening() {
    step = Step::IDLE;
    openOutcome.reset();
    // The pump may sit in a read and the chain's dispatcher in its sink: their
    // owners join them, so they go here, in this order, and the input is
    // closed only once the pump is gone.
    jobs.add(
        // Moved, not copied: should the job end first, no release may fall to
        // this thread, which holds the source's mutex.
        [thread = std::move(playbackThread), oldChain = std::move(chain), sharedInput = input]() mutable {
            if (thread && oldChain) {
                // Its next opening resumes the input.
                static_cast<void>(endPlayback(*thread, *oldChain, *sharedInput, StalledRead::CUT));
            }
            thread.reset();
            oldChain.reset();
            sharedInput->close();
        },
        "teardown-" + getObjectName());
}
