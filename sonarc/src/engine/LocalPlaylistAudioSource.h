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

namespace Poco {
class DirectoryWatcher;
class Exception;
} // namespace Poco
namespace vela {
class FrameConnector;
class MediaSourceProbe;
} // namespace vela
class PlaylistPlayer;

/// The source of a local folder of audio files or of a local m3u or pls file
/// (USB tracks, failover tracks, tarnbox folders). Its entries are played by a
/// PlaylistPlayer, built once the path holds something playable; the path's
/// folder is watched, and a change to the entry that plays fades it out and
/// closes the source for 10 s.
///
/// The folder scans and the probing of entries run as jobs on "src-io", and a
/// closed player is torn down by a job: process() under the source's mutex
/// only starts jobs and takes their results. The watcher's handlers never
/// wait: the close after a fade is a task of its own. Create it with
/// std::make_shared (the watcher and that task reach it through a weak
/// pointer).
class LocalPlaylistAudioSource : public AudioSource, public std::enable_shared_from_this<LocalPlaylistAudioSource> {
public:
    using MetadataCallback = SourceMetadataCallback;

    LocalPlaylistAudioSource(std::string folderOrPlaylist, const vela::FrameFormat& outputFormat,
                             const std::string& name);
    /// Closes; the watcher and the player go in a job.
    ~LocalPlaylistAudioSource() override;

    /// For the next player built.
    void setShuffle(bool on) { shuffle = on; }
    /// E_BADSTATE unless CLOSED; for the next player built.
    vela::ReturnCode setCrossFadeTime(int ms);
    /// For the next player built; a map comes with its entry's file name.
    void setMetadataCallback(MetadataCallback callback);
    /// What the last folder scan found.
    vela::Playlist getPlaylist();

    void refresh() override;
    std::string getActiveResourceUrl() override;
    std::int64_t getBufferLevel(int unit) override;
    /// A nominal 2 s buffer.
    std::int64_t getBufferSize(int unit) override;
    void process(AudioSourceState current) override;

protected:
    vela::ReturnCode openImpl() override;
    void closeImpl() override;
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override;

private:
    struct ScanOutcome;
    struct FormatOutcome;
    class WatcherRelay;
    friend class WatcherRelay;
    friend class LocalPlaylistAudioSourceTestPeer; // tests raise the watcher's errors

    /// All of these: caller holds `mutex`.
    void setupProbe();
    /// Hands the result to `reloaded` as well, when given.
    void startScan(std::shared_ptr<PlaylistPlayer> reloaded = nullptr);
    void takeScanOutcome();
    void advanceOpening();
    void startProbing();
    void retirePlayer();

    /// The watcher's thread.
    void onDirectoryEvent(int type, const std::string& itemPath);
    void onScanError(const Poco::Exception& error);
    /// A task on "src-io", once the fade of the item's player is done.
    static void closeAfterFade(const std::weak_ptr<LocalPlaylistAudioSource>& source,
                               const std::weak_ptr<PlaylistPlayer>& faded);

    const std::string path;
    int crossFadeMs = 0;            // Protected by mutex
    bool found = false;             // Protected by mutex
    bool playlistOutOfDate = false; // Protected by mutex
    std::atomic<bool> shuffle{false};
    std::shared_ptr<PlaylistPlayer> player;          // Protected by mutex
    std::shared_ptr<vela::FrameConnector> connector; // Protected by mutex
    std::shared_ptr<WatcherRelay> relay;             // Protected by mutex
    std::shared_ptr<Poco::DirectoryWatcher> watcher; // Protected by mutex
    std::shared_ptr<vela::MediaSourceProbe> probe;   // used by one job at a time
    MetadataCallback metadataCallback;               // Protected by mutex

    InOrderJobs jobs = sourceJobQueue();
    std::shared_ptr<const vela::Playlist> scanned; // Protected by mutex
    unsigned scanCount = 0;                        // Protected by mutex
    std::shared_ptr<ScanOutcome> scanOutcome;      // Protected by mutex
    /// The scan whose entries this opening has probed; none after an open.
    unsigned probedScan = 0;                      // Protected by mutex
    bool probedThisOpening = false;               // Protected by mutex
    std::shared_ptr<FormatOutcome> formatOutcome; // Protected by mutex
};
