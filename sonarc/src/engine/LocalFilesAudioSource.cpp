#include "engine/LocalFilesAudioSource.h"

#include "common/ExceptionText.h"

#include "audio/FrameSink.h"
#include "audio/GenericDecoderChain.h"
#include "audio/MetadataExporter.h"
#include "audio/NullBufferAlgorithm.h"
#include "audio/PlaybackThread.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include "QuotedText.h"

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <chrono>
#include <exception>

namespace {

constexpr int kPcmFifoMs = 1500;
constexpr long long kReadyLevelMs = 750;
constexpr auto kReopenDelay = std::chrono::seconds(1);

/// How the source names a file: in what plays and in its metadata alike.
std::string itemName(const std::string& path) {
    return Poco::Path(path).getFileName();
}

} // namespace

/// An open job's work: the file opened and, when it plays, its chain, its
/// exporter and its pump built. Written by the job, read under the source's
/// mutex once `done`.
struct LocalFilesAudioSource::OpenOutcome {
    vela::ReturnCode result = vela::ReturnCode::E_IO;
    std::string buildError;
    std::shared_ptr<vela::GenericDecoderChain> chain;
    std::shared_ptr<vela::MetadataExporter> exporter;
    std::shared_ptr<vela::PlaybackThread> playbackThread;
    std::atomic<bool> done{false};
};

LocalFilesAudioSource::LocalFilesAudioSource(const vela::FrameFormat& format, const std::string& name)
    : AudioSource("file://local-files", format, name),
      input(std::make_shared<vela::StreamInput>()) {}

LocalFilesAudioSource::~LocalFilesAudioSource() {
    close();
}

vela::ReturnCode LocalFilesAudioSource::enqueue(const std::string& path, double gain, int timeoutSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(QueuedFile{path, gain, engineNow() + std::chrono::seconds(timeoutSeconds)});
    poco_information(logger, Poco::format("enqueued event: path='%s' gain=%f timeout=%ds", vela::quotedText(path), gain,
                                          timeoutSeconds));
    notifyStateCallback();
    return vela::ReturnCode::OK;
}

void LocalFilesAudioSource::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    queue.clear();
    {
        std::lock_guard<std::mutex> itemLock(itemMutex);
        currentItem.clear();
    }
    closeLocked();
}

void LocalFilesAudioSource::setMetadataCallback(MetadataCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    metadataCallback = std::move(callback);
}

std::string LocalFilesAudioSource::getActiveResourceUrl() {
    std::lock_guard<std::mutex> lock(itemMutex);
    return currentItem;
}

std::int64_t LocalFilesAudioSource::getBufferLevel(int unit) {
    std::lock_guard<std::mutex> lock(mutex);
    return chain ? chain->getBufferLevel(unit) : 0;
}

std::int64_t LocalFilesAudioSource::getBufferSize(int) {
    return kPcmFifoMs;
}

double LocalFilesAudioSource::getGainMask() {
    return itemGain;
}

vela::ReturnCode LocalFilesAudioSource::openImpl() {
    static_cast<void>(openNextItem());
    return vela::ReturnCode::OK;
}

void LocalFilesAudioSource::closeImpl() {
    // A dispatcher held at the track's connector keeps the pump waiting for
    // room in the chain, and the chain's flush waits for the pump: the
    // connector lets its writer go first.
    if (sink) {
        sink->flush();
    }
    retireItem();
    suspendUntil(engineNow() + kReopenDelay);
}

vela::ReturnCode LocalFilesAudioSource::startPlayback(std::shared_ptr<vela::FrameSink> sink) {
    if (!chain || !exporter) {
        return vela::ReturnCode::E_BADSTATE;
    }
    poco_information(logger, Poco::format("attached to sink: %s", sink ? sink->getSinkName() : std::string()));
    exporter->setFrameSink(sink);
    static_cast<void>(chain->setDispatchMode(vela::SilenceFeedMode::FEED_WHEN_EMPTY));
    chain->startOutput();
    poco_information(logger, "started playback");
    return vela::ReturnCode::OK;
}

void LocalFilesAudioSource::process(AudioSourceState current) {
    if (current == AudioSourceState::OPENING) {
        takeOpenOutcome();
        if (!playbackThread && !openOutcome && !queue.empty()) {
            static_cast<void>(openNextItem());
        }
        if (chain && chain->getBufferLevel(1000) > kReadyLevelMs) {
            setReady();
        }
    }
    // While READY the end of a file, read whole into the buffer before the
    // manager plays it, waits in the pump's queue: taken now it would close
    // the file unplayed, with the manager waiting for its end forever.
    if (current != AudioSourceState::READY) {
        takePlaybackEvent(current);
    }
}

bool LocalFilesAudioSource::openNextItem() {
    poco_debug(logger, "opening next item....");
    const EngineTimePoint now = engineNow();
    while (!queue.empty()) {
        QueuedFile file = std::move(queue.front());
        queue.pop_front();
        if (file.expiry < now) {
            poco_information(logger, Poco::format("dropping file '%s' reason=expired", vela::quotedText(file.path)));
            continue;
        }
        bool usable = false;
        try {
            const Poco::File entry(file.path);
            // Only a regular file: a FIFO or a device would block the open.
            usable = entry.exists() && entry.isFile();
        } catch (const std::exception&) {
            usable = false;
        }
        if (!usable) {
            poco_warning(logger, Poco::format("dropping file '%s' reason=not_found", vela::quotedText(file.path)));
            continue;
        }
        opening = std::move(file);
        auto outcome = std::make_shared<OpenOutcome>();
        openOutcome = outcome;
        jobs.add(
            [sharedInput = input, path = opening.path, format = outputFormat, callback = metadataCallback, outcome] {
                outcome->result = sharedInput->open(path, "", {}, vela::CodecId::UNKNOWN);
                if (outcome->result.ok) {
                    buildItem(sharedInput, path, format, callback, *outcome);
                }
                outcome->done = true;
            },
            "open-" + getObjectName());
        return true;
    }
    return false;
}

void LocalFilesAudioSource::buildItem(const std::shared_ptr<vela::StreamInput>& opened, const std::string& path,
                                      const vela::FrameFormat& format, const MetadataCallback& callback,
                                      OpenOutcome& outcome) {
    const std::shared_ptr<vela::SourceInfo> info = opened->getSourceInfo();
    if (!info || info->streams.empty() || info->streams.front()->getCodecId() == vela::CodecId::UNKNOWN) {
        return;
    }
    try {
        vela::GenericDecoderChain::Config config;
        config.streamInfo = info->streams.front();
        config.outputFormat = format;
        config.packetFifoMs = 0;
        config.pcmFifoMs = kPcmFifoMs;
        config.resampleAlgorithm = vela::ResampleAlgorithm::SMOOTH;
        config.enableLevelMeter = false;
        outcome.chain = std::make_shared<vela::GenericDecoderChain>(config);
        static_cast<void>(outcome.chain->setDispatchMode(vela::SilenceFeedMode::FEED_WHEN_EMPTY));
        outcome.exporter = std::make_shared<vela::MetadataExporter>();
        if (callback) {
            outcome.exporter->setMetadataCallback(
                [callback, name = itemName(path)](std::map<std::string, std::string> metadata) {
                    callback(name, std::move(metadata));
                });
        }
        outcome.chain->attachSink(outcome.exporter);
        // It starts reading at once; the chain's output stays held until
        // startPlayback.
        outcome.playbackThread = std::make_shared<vela::PlaybackThread>(opened, outcome.chain,
                                                                        std::make_shared<vela::NullBufferAlgorithm>());
    } catch (const std::exception& e) {
        // A stream the frame classes cannot represent: what was built goes.
        outcome.buildError = exceptionText(e);
        outcome.playbackThread.reset();
        outcome.exporter.reset();
        outcome.chain.reset();
    }
}

void LocalFilesAudioSource::takeOpenOutcome() {
    if (!openOutcome || !openOutcome->done) {
        return;
    }
    const auto outcome = std::move(openOutcome);
    if (!outcome->playbackThread) {
        if (!outcome->buildError.empty()) {
            poco_error(logger, Poco::format("cannot build chain for '%s': %s", vela::quotedText(opening.path),
                                            outcome->buildError));
        }
        poco_warning(logger, Poco::format("item %s is unplayable", vela::quotedText(opening.path)));
        retireItem();
        return;
    }
    chain = std::move(outcome->chain);
    exporter = std::move(outcome->exporter);
    playbackThread = std::move(outcome->playbackThread);
    itemGain = opening.gain;
    poco_information(logger, Poco::format("loaded '%s' with gain=%f\ninput  : %s\nplayer : %s\nchain  : %s\n%s",
                                          opening.path, opening.gain, input->getObjectName(),
                                          playbackThread->getObjectName(), chain->getObjectName(), chain->toString()));
    std::lock_guard<std::mutex> itemLock(itemMutex);
    currentItem = itemName(opening.path);
}

void LocalFilesAudioSource::takePlaybackEvent(AudioSourceState current) {
    if (!playbackThread) {
        return;
    }
    vela::PlaybackEvent event;
    if (!playbackThread->readEvent(&event)) {
        return;
    }
    const std::string name = vela::getPlaybackEventName(event);
    poco_information(logger, Poco::format("got playback event: %s", name == "UNKNOWN" ? std::string("WTF???") : name));
    switch (event) {
    case vela::PlaybackEvent::INPUT_TIMEOUT:
    case vela::PlaybackEvent::INPUT_EOF:
    case vela::PlaybackEvent::INPUT_ERROR:
        // A file shorter than the ready level becomes playable this way.
        if (current == AudioSourceState::OPENING && chain->getBufferLevel(1000) >= 1) {
            setReady();
        } else {
            setClosing();
        }
        break;
    case vela::PlaybackEvent::FINISHED:
        closeLocked();
        break;
    case vela::PlaybackEvent::INPUT_AVAILABLE:
        break;
    }
}

void LocalFilesAudioSource::retireItem() {
    openOutcome.reset();
    if (chain) {
        chain->flushChain();
    }
    // The pump and the dispatcher are joined by their owners' destructors: in
    // the job, in this order, and the input is closed once the pump is gone.
    // Moved, not copied: no release may fall to this thread.
    jobs.add(
        [thread = std::move(playbackThread), oldChain = std::move(chain), oldExporter = std::move(exporter),
         sharedInput = input]() mutable {
            thread.reset();
            oldChain.reset();
            oldExporter.reset();
            sharedInput->close();
        },
        "teardown-" + getObjectName());
}
