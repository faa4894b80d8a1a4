#pragma once

#include "engine/AudioSource.h"
#include "engine/SourceMetadata.h"

#include "Playlist.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class URI;
}
namespace vela {
class GenericDecoderChain;
class MediaSourceProbe;
class MetadataExporter;
class PlaybackThread;
class StreamInput;
} // namespace vela

/// The source of an http or https stream URL: a plain stream, or an m3u or
/// pls playlist whose entries are tried in order. An entry is decoded into a
/// buffer of up to 60 s by a playback thread under the full-buffer algorithm;
/// the source is READY once 10 s are buffered (or a short stream has ended),
/// goes CLOSING when the input is lost and CLOSED when the buffer is played.
///
/// At most one attempt starts every 10 s, counted from its start. The
/// attempt's blocking work (the probe, each entry's open, the tear-down of the
/// previous attempt) runs as jobs on the executor "src-io"; process() under
/// the source's mutex only starts jobs, reads their results and watches the
/// buffer, so an unreachable or stalling server never holds that mutex. A
/// close cuts a probe or open in progress (the probe's socket is shut down,
/// the input's I/O aborted): their worker is free for the next station.
class HttpAudioSource : public AudioSource {
public:
    using MetadataCallback = SourceMetadataCallback;

    /// Throws vela::UnsupportedException for a scheme the probe does not know.
    HttpAudioSource(const Poco::URI& url, const vela::FrameFormat& outputFormat, const std::string& name);
    /// Closes; waits for no job (the jobs own what they use).
    ~HttpAudioSource() override;

    /// Sent by the probe and the input; "" stops the input sending it but
    /// leaves the probe's headers as they were. Call before the source is
    /// handed over: it takes no lock.
    void setUserAgent(const std::string& userAgent);
    /// Reaches the exporter of the next opening; a running one keeps its own.
    /// Within one connection a map equal to the one before is not passed on;
    /// a map comes with the entry URL it was read from.
    void setMetadataCallback(MetadataCallback callback);
    /// Base input timeout and margin of the running adjustment (on with a
    /// margin above 0); ignored for a timeout below 1 or a negative margin.
    void setTimeouts(int readTimeoutMs, int timeoutMarginMs);

    std::string getActiveResourceUrl() override;
    std::int64_t getBufferLevel(int scale) override;
    std::int64_t getBufferSize(int scale) override;
    void process(AudioSourceState current) override;

protected:
    vela::ReturnCode openImpl() override;
    void closeImpl() override;
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override;

private:
    /// Where the opening stands; IDLE between attempts.
    enum class Step { IDLE, PROBING, OPENING_ENTRY, BUFFERING };
    struct ProbeOutcome;
    struct OpenOutcome;

    /// All of these: caller holds `mutex`. The opening ones return true once
    /// the source is READY.
    bool advanceOpening();
    bool startAttempt();
    bool takeProbeOutcome();
    bool startEntry();
    bool takeOpenOutcome();
    bool buildPlayback(std::size_t streamIndex);
    bool checkBuffer();
    bool abandonEntry(bool closeInput);
    void takePlaybackEvent(AudioSourceState current);
    /// Logs why the URL cannot be opened at WARNING, unless that reason was
    /// the last one logged since the source last played.
    void reportFailure(const std::string& reason);
    void adjustTimeout();
    /// Hands the attempt's thread, chain and exporter to a job that ends the
    /// playback, releases them (and then closes the input, when asked),
    /// dropping pending results.
    void retireAttempt(bool closeInput);

    int tickCount = 0;                                    // Protected by mutex
    std::shared_ptr<vela::MediaSourceProbe> probe;        // used by one job at a time
    vela::Playlist playlist;                              // Protected by mutex
    std::string activeResourceUrl;                        // Protected by mutex
    const std::shared_ptr<vela::StreamInput> input;       // used by one job or pump at a time
    std::shared_ptr<vela::PlaybackThread> playbackThread; // Protected by mutex
    std::shared_ptr<vela::GenericDecoderChain> chain;     // Protected by mutex
    EngineTimePoint nextAttempt = EngineTimePoint::min(); // Protected by mutex
    std::atomic<int> readTimeoutMs{5000};
    std::atomic<int> timeoutMarginMs{0};
    std::shared_ptr<vela::MetadataExporter> exporter; // Protected by mutex
    std::string userAgent;
    MetadataCallback metadataCallback; // Protected by mutex

    InOrderJobs jobs = sourceJobQueue();
    /// Tear-down jobs still waiting for their pump to end; shared with them.
    const std::shared_ptr<std::atomic<int>> endingPumps = std::make_shared<std::atomic<int>>(0);
    Step step = Step::IDLE;                     // Protected by mutex
    std::vector<std::string> entries;           // Protected by mutex
    std::size_t entryIndex = 0;                 // Protected by mutex
    std::shared_ptr<ProbeOutcome> probeOutcome; // Protected by mutex
    std::shared_ptr<OpenOutcome> openOutcome;   // Protected by mutex
    std::string reportedFailure;                // Protected by mutex
};
