#pragma once

#include "engine/AudioSource.h"
#include "engine/SourceMetadata.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vela {
class GenericDecoderChain;
class MetadataExporter;
class PlaybackThread;
class StreamInput;
} // namespace vela

/// The source of queued local audio files (events): one file per opening,
/// each with its own gain and a deadline after which it is dropped unplayed.
/// A file is decoded into a 1500 ms buffer by a playback thread that pumps it
/// as fast as the chain takes it; the source is READY once 750 ms are
/// buffered (or a shorter file has ended), CLOSING when the file has been
/// read and CLOSED when it has been played. A close keeps the source from
/// opening again for a second.
///
/// A file's open with the building of its chain, and the tear-down of the
/// last one, run as jobs on "src-io": process() under the source's mutex only
/// starts them and takes their results.
class LocalFilesAudioSource : public AudioSource {
public:
    using MetadataCallback = SourceMetadataCallback;

    LocalFilesAudioSource(const vela::FrameFormat& outputFormat, const std::string& name);
    /// Closes; waits for no job (the jobs own what they use).
    ~LocalFilesAudioSource() override;

    /// Queues `path` (not looked at yet) with its amplitude gain; it expires
    /// `timeoutSeconds` from now. Always OK.
    vela::ReturnCode enqueue(const std::string& path, double gain, int timeoutSeconds);
    /// Forgets the queue and closes the source.
    void clear();
    /// For the files loaded from now on; a map comes with its file's name.
    void setMetadataCallback(MetadataCallback callback);

    /// The file name of the file loaded last, "" before and after clear().
    std::string getActiveResourceUrl() override;
    std::int64_t getBufferLevel(int unit) override;
    /// 1500, the chain's buffer in milliseconds, whatever the unit.
    std::int64_t getBufferSize(int unit) override;
    /// The gain queued with the file loaded last.
    double getGainMask() override;
    void process(AudioSourceState current) override;

protected:
    vela::ReturnCode openImpl() override;
    void closeImpl() override;
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override;

private:
    struct QueuedFile {
        std::string path;
        double gain;
        EngineTimePoint expiry;
    };
    struct OpenOutcome;

    /// All of these: caller holds `mutex`.
    /// Starts opening the next usable file; false when the queue has none.
    bool openNextItem();
    void takeOpenOutcome();
    /// In the open job: the chain and the pump of the opened file, unless it
    /// is unplayable.
    static void buildItem(const std::shared_ptr<vela::StreamInput>& opened, const std::string& path,
                          const vela::FrameFormat& format, const MetadataCallback& callback, OpenOutcome& outcome);
    void takePlaybackEvent(AudioSourceState current);
    /// Hands the pump, chain and exporter to a job that releases them and
    /// then closes the input.
    void retireItem();

    std::mutex itemMutex;
    std::string currentItem;                              // Protected by itemMutex
    std::list<QueuedFile> queue;                          // Protected by mutex
    const std::shared_ptr<vela::StreamInput> input;       // used by one job or pump at a time
    std::shared_ptr<vela::PlaybackThread> playbackThread; // Protected by mutex
    std::shared_ptr<vela::GenericDecoderChain> chain;     // Protected by mutex
    std::atomic<double> itemGain{0.0};
    std::shared_ptr<vela::MetadataExporter> exporter; // Protected by mutex
    MetadataCallback metadataCallback;                // Protected by mutex

    InOrderJobs jobs = sourceJobQueue();
    QueuedFile opening;                       // Protected by mutex
    std::shared_ptr<OpenOutcome> openOutcome; // Protected by mutex
};
