/*
 * Plays a folder or playlist file in the background and follows changes made to it on disk. A scan
 * job reads the entries, a probing job looks for one that plays and builds the player, and
 * process() collects both results under the source's mutex and opens the player. The player fills
 * up behind a held connector until startPlayback attaches the sink and lets go. refresh() asks for
 * scans while the source is closed or opening; once a player exists, watcher events either mark
 * the list for a reload or fade out and close the item being played. Anything that may join a
 * thread is released in a job.
 */
#include "engine/LocalPlaylistAudioSource.h"

#include "timings/Timings.h"
#include "engine/PlaylistPlayer.h"
#include "common/ExceptionText.h"

#include "MediaFormatProbe.h"
#include "MediaSourceProbe.h"
#include "QuotedText.h"
#include "audio/FrameConnector.h"
#include "audio/FrameSink.h"

#include <Poco/Delegate.h>
#include <Poco/DirectoryWatcher.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <chrono>
#include <exception>

namespace {

constexpr int kWatchScanIntervalSeconds = 5;
// The fade has to fit into the delay before the close: 1500 ms of fading inside 2000 ms leaves 500
// ms of silence, so the close cuts off nothing audible.
constexpr unsigned kItemFadeMs = 1500;
constexpr int kItemCloseDelayMs = 2000;
// Given to the player as its output buffer length and reported by getBufferSize, so the two agree.
constexpr int kNominalBufferMs = 2000;

// DW_ITEM_MODIFIED has no name here because onDirectoryEvent does not log that type.
const char* eventName(int type) {
    switch (type) {
    case Poco::DirectoryWatcher::DW_ITEM_ADDED:
        return "ITEM_ADDED";
    case Poco::DirectoryWatcher::DW_ITEM_REMOVED:
        return "ITEM_REMOVED";
    case Poco::DirectoryWatcher::DW_ITEM_MOVED_FROM:
        return "ITEM_MOVED_FROM";
    case Poco::DirectoryWatcher::DW_ITEM_MOVED_TO:
        return "ITEM_MOVED_TO";
    default:
        return "????";
    }
}

} // namespace

/// Written by a scan job, read under the source's mutex once `done`.
struct LocalPlaylistAudioSource::ScanOutcome {
    std::shared_ptr<const vela::Playlist> playlist;
    // A non-empty text makes takeScanOutcome drop the whole result, even if the list was read and
    // a later step threw.
    std::string error;
    // Set last: this atomic store is what makes the plain fields above visible to the thread that
    // sees it true.
    std::atomic<bool> done{false};
};

/// A probing job's work: it finds whether an entry plays and then builds the
/// player on the entries with the settings taken at its start. Written by
/// the job, read under the source's mutex once `done`.
struct LocalPlaylistAudioSource::FormatOutcome {
    // The fields down to the callback are copied in under the mutex before the job starts, so the
    // job reads no member of the source.
    std::shared_ptr<const vela::Playlist> playlist;
    vela::FrameFormat format;
    int crossFadeMs = 0;
    bool shuffle = false;
    MetadataCallback metadataCallback;
    // Connector and player stay null when no entry plays or the opening was abandoned.
    std::shared_ptr<vela::FrameConnector> connector;
    std::shared_ptr<PlaylistPlayer> player;
    std::atomic<bool> abandoned{false};
    std::atomic<bool> done{false};
};

/// The watcher's delegates: they reach the source only while it lives, so a
/// watcher that outlives it (its destruction is a job) calls nobody.
class LocalPlaylistAudioSource::WatcherRelay {
public:
    explicit WatcherRelay(std::weak_ptr<LocalPlaylistAudioSource> source) : source(std::move(source)) {}

    void onItem(const void*, const Poco::DirectoryWatcher::DirectoryEvent& event) {
        // The strong reference keeps the source alive during the call. It may also become the last
        // one, and then the source is destroyed on the watcher's own thread; that works because
        // the destructor leaves the watcher to a job instead of joining it.
        if (const auto s = source.lock()) {
            s->onDirectoryEvent(event.event, event.item.path());
        }
    }
    void onError(const void*, const Poco::Exception& error) {
        if (const auto s = source.lock()) {
            s->onScanError(error);
        }
    }

private:
    const std::weak_ptr<LocalPlaylistAudioSource> source;
};

// The base is initialised before the members, so it still sees the full string that is then moved
// into path. The list starts empty rather than null because getPlaylist and startProbing
// dereference it without a check.
LocalPlaylistAudioSource::LocalPlaylistAudioSource(std::string folderOrPlaylist, const vela::FrameFormat& format,
                                                   const std::string& name)
    : AudioSource(folderOrPlaylist, format, name),
      path(std::move(folderOrPlaylist)),
      scanned(std::make_shared<const vela::Playlist>()) {
    poco_information(logger, Poco::format("folder or playlist: '%s'", vela::quotedText(path)));
}

LocalPlaylistAudioSource::~LocalPlaylistAudioSource() {
    close();
    // Joining the watcher's thread may take a scan interval: not here.
    if (watcher || relay) {
        jobs.add(
            [oldWatcher = std::move(watcher), oldRelay = std::move(relay)]() mutable {
                // The watcher goes first: its delegates hold a plain pointer to the relay, which
                // must outlive the watcher's thread.
                oldWatcher.reset();
                oldRelay.reset();
            },
            "teardown-" + getObjectName());
    }
}

// Refused unless CLOSED, because the probing job takes a copy of the value and a later change
// would not reach the player it builds.
vela::ReturnCode LocalPlaylistAudioSource::setCrossFadeTime(int ms) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != AudioSourceState::CLOSED) {
        return vela::ReturnCode::E_BADSTATE;
    }
    crossFadeMs = ms;
    return vela::ReturnCode::OK;
}

// Accepted in any state, but a player built or being built keeps the callback it was started with.
void LocalPlaylistAudioSource::setMetadataCallback(MetadataCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    metadataCallback = std::move(callback);
}

vela::Playlist LocalPlaylistAudioSource::getPlaylist() {
    std::shared_ptr<const vela::Playlist> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the pointer is taken under the mutex; the list is copied after it is released. That
        // is sound because a scan replaces the const list and never alters it.
        taken = scanned;
    }
    return *taken;
}

std::string LocalPlaylistAudioSource::getActiveResourceUrl() {
    std::lock_guard<std::mutex> lock(mutex);
    return player ? player->getActiveResourceUrl() : std::string();
}

std::int64_t LocalPlaylistAudioSource::getBufferLevel(int unit) {
    std::lock_guard<std::mutex> lock(mutex);
    return player ? player->getBufferLevel(unit) : 0;
}

std::int64_t LocalPlaylistAudioSource::getBufferSize(int unit) {
    if (unit == 0) {
        return 0;
    }
    // The unit is a length in microseconds: 1000 gives 2000 (milliseconds) and 1 gives 2000000.
    return std::int64_t{kNominalBufferMs} * 1000 / unit;
}

void LocalPlaylistAudioSource::refresh() {
    std::lock_guard<std::mutex> lock(mutex);
    setupProbe();
    if (!probe) {
        return;
    }
    const AudioSourceState current = state;
    // A pending scanOutcome means a scan is running or its result has not been taken yet, so a
    // second request is dropped. In other states reloads come from watcher events through
    // process().
    if ((current == AudioSourceState::CLOSED || current == AudioSourceState::OPENING) && !scanOutcome) {
        startScan();
    }
}

vela::ReturnCode LocalPlaylistAudioSource::openImpl() {
    // Lets a new opening probe the current list again even if no scan has happened since the last
    // one.
    probedThisOpening = false;
    return vela::ReturnCode::OK;
}

void LocalPlaylistAudioSource::closeImpl() {
    poco_debug(logger, "closing player");
    if (formatOutcome) {
        // The player it may build goes with the job, after it.
        formatOutcome->abandoned = true;
        // Released here, this could be the last reference to a finished player, whose destructor
        // would then join its worker on the closing thread.
        jobs.add([abandoned = std::move(formatOutcome)]() mutable { abandoned.reset(); },
                 "teardown-" + getObjectName());
    }
    retirePlayer();
}

vela::ReturnCode LocalPlaylistAudioSource::startPlayback(std::shared_ptr<vela::FrameSink> sink) {
    // The sink is attached before the hold ends, so the first frames let through have somewhere to
    // go. Needs the connector and player that advanceOpening took over.
    connector->setFrameSink(sink);
    connector->setHold(false);
    static_cast<void>(player->play());
    return vela::ReturnCode::OK;
}

void LocalPlaylistAudioSource::process(AudioSourceState current) {
    // Taken first so that advanceOpening can probe a new list in the same call.
    takeScanOutcome();
    if (current == AudioSourceState::OPENING) {
        advanceOpening();
    }
    if (!player) {
        return;
    }
    vela::AbstractPlayer::State change;
    if (player->pollStateChange(&change)) {
        if (change == vela::AbstractPlayer::State::FINISHED) {
            // Closing retires the player, so nothing below may run with it.
            closeLocked();
            return;
        }
        if (change == vela::AbstractPlayer::State::READY) {
            setReady();
        }
    }
    // A burst of watcher events costs one scan at a time, not one each.
    if (playlistOutOfDate && !scanOutcome) {
        poco_information(logger, "Playlist is out of date. Reloading...");
        // Cleared before the scan starts: an event arriving while the job reads the folder sets it
        // again and leads to one more scan.
        playlistOutOfDate = false;
        startScan(player);
    }
}

// Repeated by refresh() and by each opening step until the path exists and everything is built.
// The probe is stored last, so its presence means that the watcher is in place too.
void LocalPlaylistAudioSource::setupProbe() {
    if (probe) {
        return;
    }
    try {
        if (!Poco::File(path).exists()) {
            // Logged only when the path goes from found to missing, since this check is repeated
            // while it is away.
            if (found) {
                poco_notice(logger, Poco::format("probe failed: '%s' not found", vela::quotedText(path)));
            }
            found = false;
            return;
        }
        if (!found) {
            poco_information(logger, Poco::format("'%s' was found", vela::quotedText(path)));
            found = true;
        }
        std::string watched = path;
        if (Poco::File(path).isDirectory()) {
            poco_debug(logger, "resource is a directory. setting watcher on it.");
        } else {
            poco_debug(logger, "resource is a file. setting watcher on parent dir.");
            // The watcher takes directories only, so for a playlist file the events of its
            // neighbours arrive as well.
            watched = Poco::Path(path).parent().toString();
        }
        // weak_from_this() yields a usable pointer only once a shared_ptr owns the source, so this
        // could not be done in the constructor.
        auto newRelay = std::make_shared<WatcherRelay>(weak_from_this());
        auto newWatcher = std::make_shared<Poco::DirectoryWatcher>(
            watched, Poco::DirectoryWatcher::DW_FILTER_ENABLE_ALL, kWatchScanIntervalSeconds);
        newWatcher->itemAdded += Poco::delegate(newRelay.get(), &WatcherRelay::onItem);
        newWatcher->itemRemoved += Poco::delegate(newRelay.get(), &WatcherRelay::onItem);
        newWatcher->itemModified += Poco::delegate(newRelay.get(), &WatcherRelay::onItem);
        newWatcher->itemMovedFrom += Poco::delegate(newRelay.get(), &WatcherRelay::onItem);
        newWatcher->itemMovedTo += Poco::delegate(newRelay.get(), &WatcherRelay::onItem);
        newWatcher->scanError += Poco::delegate(newRelay.get(), &WatcherRelay::onError);
        // A watcher is already here if an earlier call stored it and then threw before the probe
        // was made.
        if (watcher) {
            // The replaced watcher's thread is joined by a job, not here.
            jobs.add(
                [oldWatcher = std::move(watcher), oldRelay = std::move(relay)]() mutable {
                    oldWatcher.reset();
                    oldRelay.reset();
                },
                "teardown-" + getObjectName());
        }
        watcher = std::move(newWatcher);
        relay = std::move(newRelay);
        // The path verbatim: "#" and "%" are file name characters here.
        Poco::URI uri;
        uri.setPath(path);
        probe = std::make_shared<vela::MediaSourceProbe>(uri);
    } catch (const Poco::Exception& e) {
        poco_notice(logger, Poco::format("probe failed with exception code=%d msg='%s' what='%s'", e.code(),
                                         vela::quotedText(e.message()), vela::quotedText(e.what())));
    }
}

void LocalPlaylistAudioSource::startScan(std::shared_ptr<PlaylistPlayer> reloaded) {
    auto outcome = std::make_shared<ScanOutcome>();
    scanOutcome = outcome;
    // Copied now because the job must not touch the source, which may be gone when it runs.
    const bool shuffled = shuffle;
    jobs.add(
        [sharedProbe = probe, outcome, reloaded = std::move(reloaded), shuffled]() mutable {
            try {
                sharedProbe->refresh();
                outcome->playlist = std::make_shared<const vela::Playlist>(sharedProbe->getPlaylist());
                if (reloaded) {
                    reloaded->setPlaylist(*outcome->playlist);
                    // Shuffling comes after setPlaylist so that it applies to the new entries.
                    if (shuffled) {
                        reloaded->shuffle();
                    }
                }
            } catch (const std::exception& e) {
                outcome->error = exceptionText(e);
            }
            // Reached after a failure too; otherwise scanOutcome would stay pending and block
            // every later scan.
            outcome->done = true;
            reloaded.reset();
        },
        "scan-" + getObjectName());
}

void LocalPlaylistAudioSource::takeScanOutcome() {
    if (!scanOutcome || !scanOutcome->done) {
        return;
    }
    // Moving the result out empties scanOutcome, which allows the next scan. After a failed one
    // the previous list and count stay in use.
    const auto outcome = std::move(scanOutcome);
    if (!outcome->error.empty()) {
        poco_warning(logger, Poco::format("cannot read '%s': %s", vela::quotedText(path), outcome->error));
        return;
    }
    scanned = outcome->playlist;
    // Counts scans, not changes: if list 3 had nothing playable, startProbing waits while the
    // count is 3 and probes again at 4, even if the entries are the same.
    ++scanCount;
}

// Spread over several calls: one starts the probing job, the following ones return while it runs,
// and the one that finds it done takes the player and opens it. READY is then reported through
// pollStateChange in process().
void LocalPlaylistAudioSource::advanceOpening() {
    setupProbe();
    if (!probe || player) {
        return;
    }
    if (!formatOutcome) {
        startProbing();
        return;
    }
    if (!formatOutcome->done) {
        return;
    }
    const auto outcome = std::move(formatOutcome);
    if (!outcome->player) {
        return; // nothing playable: the next scan is probed again
    }
    connector = std::move(outcome->connector);
    player = std::move(outcome->player);
    poco_information(logger, Poco::format("using player '%s'", player->getObjectName()));
    static_cast<void>(player->open());
}

void LocalPlaylistAudioSource::startProbing() {
    // Each list is probed once per opening: a list without a playable entry
    // waits for the next scan instead of being probed over and over.
    if (scanned->empty() || (probedThisOpening && probedScan == scanCount)) {
        return;
    }
    probedThisOpening = true;
    probedScan = scanCount;
    auto outcome = std::make_shared<FormatOutcome>();
    // Shared, not copied: a scan finishing meanwhile puts another list in scanned and leaves this
    // one untouched.
    outcome->playlist = scanned;
    outcome->format = outputFormat;
    outcome->crossFadeMs = crossFadeMs;
    outcome->shuffle = shuffle;
    outcome->metadataCallback = metadataCallback;
    formatOutcome = outcome;
    jobs.add(
        [outcome] {
            vela::MediaFormatProbe formatProbe;
            bool playable = false;
            // Entry by entry: the first playable one is usually the first.
            const vela::Playlist& entries = *outcome->playlist;
            for (int i = 0; i < entries.size(); ++i) {
                // Checked between entries, so a close ends the search after the entry being
                // probed, not in the middle of it.
                if (outcome->abandoned) {
                    break;
                }
                try {
                    formatProbe.setUrl(entries.getEntry(i).toString());
                    if (formatProbe.getFormat()) {
                        playable = true;
                        break;
                    }
                } catch (const std::exception&) {
                    // An entry the probe cannot take is one that does not play.
                }
            }
            // Asked again because the close may have come during the last probe. If it comes after
            // this check, the player is still built and the job queued by closeImpl releases it.
            if (playable && !outcome->abandoned) {
                outcome->connector = std::make_shared<vela::FrameConnector>();
                // Held before the player gets it, so no frame passes until startPlayback.
                outcome->connector->setHold(true);
                outcome->player =
                    std::make_shared<PlaylistPlayer>(*outcome->playlist, outcome->connector, outcome->format);
                static_cast<void>(outcome->player->setOutputBufferLength(kNominalBufferMs));
                static_cast<void>(outcome->player->setCrossFadeTime(outcome->crossFadeMs));
                if (outcome->shuffle) {
                    outcome->player->shuffle();
                }
                if (outcome->metadataCallback) {
                    outcome->player->setMetadataCallback(outcome->metadataCallback);
                }
            }
            outcome->done = true;
        },
        "probe-" + getObjectName());
}

void LocalPlaylistAudioSource::retirePlayer() {
    if (!player) {
        return;
    }
    // Told to end now; its destructor, which joins the worker, runs in a job.
    static_cast<void>(player->stop());
    jobs.add(
        [oldPlayer = std::move(player), oldConnector = std::move(connector)]() mutable {
            oldPlayer.reset();
            oldConnector.reset();
        },
        "teardown-" + getObjectName());
}

// Runs on the watcher's thread. While a.mp3 plays, b.mp3 being added or removed marks the list for
// a reload, b.mp3 being modified does nothing, and any event on a.mp3 fades it out and closes the
// source.
void LocalPlaylistAudioSource::onDirectoryEvent(int type, const std::string& itemPath) {
    const std::string item = Poco::Path(itemPath).getFileName();
    if (type != Poco::DirectoryWatcher::DW_ITEM_MODIFIED) {
        poco_information(logger,
                         Poco::format("fs event %s on '%s'", std::string(eventName(type)), vela::quotedText(item)));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Without a player there is nothing to reload or stop; refresh() brings the list up to date in
    // that state.
    if (!player) {
        return;
    }
    if (player->getActiveResourceUrl() != item) {
        if (type != Poco::DirectoryWatcher::DW_ITEM_MODIFIED) {
            playlistOutOfDate = true;
        }
        return;
    }
    poco_information(logger,
                     Poco::format("active item (%s) was modified --> stopping player...", vela::quotedText(item)));
    static_cast<void>(player->setGain(0.0, kItemFadeMs, 0));
    // Weak references, so the waiting job keeps neither the source nor the player alive. Further
    // events within the delay schedule further closes, which find this player gone and do nothing.
    const std::weak_ptr<LocalPlaylistAudioSource> self = weak_from_this();
    const std::weak_ptr<PlaylistPlayer> faded = player;
    jobs.schedule([self, faded] { closeAfterFade(self, faded); }, kItemCloseDelayMs, "item-close-" + getObjectName());
}

void LocalPlaylistAudioSource::closeAfterFade(const std::weak_ptr<LocalPlaylistAudioSource>& source,
                                              const std::weak_ptr<PlaylistPlayer>& faded) {
    const auto self = source.lock();
    if (!self) {
        return;
    }
    // Declared after self, so the mutex is unlocked before the reference that may be the last one
    // to the source is dropped.
    std::lock_guard<std::mutex> lock(self->mutex);
    // Compares identity: a source reopened during the delay has a different player, which must not
    // be closed for the old one's event.
    if (!self->player || self->player != faded.lock()) {
        return; // closed, or opened again, meanwhile
    }
    // The suspension is counted from this close, not from the file event about 2 s earlier.
    self->suspendUntil(engineNow() + timings::get(Timing::playlistItemSuspension));
    self->closeLocked();
}

// Gives up only the player. The watcher and probe stay, so the next opening uses the same ones.
void LocalPlaylistAudioSource::onScanError(const Poco::Exception& error) {
    poco_warning(logger, Poco::format("got exception from dir watcher. name='%s' code=%d msg='%s' what='%s'",
                                      std::string(error.name()), error.code(), vela::quotedText(error.message()),
                                      vela::quotedText(error.what())));
    std::lock_guard<std::mutex> lock(mutex);
    if (player) {
        poco_information(logger, "closing due to scanner exception...");
        closeLocked();
    }
}
