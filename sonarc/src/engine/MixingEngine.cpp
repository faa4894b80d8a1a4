/*
 * Gives every started source its own chain into one shared mixer and applies later changes to it
 * through a per-track queue. A start registers or reuses the track and rebuilds its chain; delayed
 * starts, gain changes and stops become queued transitions, which one dispatcher job per track
 * takes off in order. The single mutex guards the track list, the queues and the chain pointers,
 * and is released while a transition runs. Each transition carries the chain generation it was
 * queued for and fetches the chain through chainOf() only when it is about to act, so work meant
 * for a replaced chain is dropped.
 */
#include "engine/MixingEngine.h"

#include "engine/AudioSource.h"
#include "engine/TrackIds.h"

#include "audio/AudioGain.h"
#include "audio/AudioMixer.h"
#include "audio/FrameConnector.h"
#include "audio/MixerChannel.h"
#include "QuotedText.h"

#include <Poco/Format.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace {

constexpr unsigned kSilenceFrameSamples = 1500;
// Every start purges closed tracks too, so this period only matters for how long a closed track
// lingers while nothing new starts.
constexpr int kCollectorPeriodMs = 5000;

// Poco::format's %lx takes an unsigned long, so the pointer is converted for the log lines.
unsigned long addressOf(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

} // namespace

// One track. The id and source are const and can be read without the mutex, as the dispatcher's
// error log does; the chain pointers are null until setUpTrack() fills them and are replaced by
// each later set-up.
struct MixingEngine::SourceHolder {
    SourceHolder(int id, std::shared_ptr<AudioSource> source) : id(id), source(std::move(source)) {}

    const int id;
    const std::shared_ptr<AudioSource> source;
    // Protected by the engine's mutex:
    std::shared_ptr<vela::FrameConnector> connector;
    std::shared_ptr<vela::AudioGain> gain;
    std::shared_ptr<vela::MixerChannel> channel;
    /// Raised by every set-up: a transition queued for an earlier chain must
    /// not flush or close the source's new one.
    unsigned generation = 0;
    /// The soonest a stop of this chain was asked for: a later stop asked
    /// sooner (the shutdown's) also ends the wait of one asked before.
    std::chrono::steady_clock::time_point stopDue = std::chrono::steady_clock::time_point::max();
    // First in, first out; the number is the holder's generation at the time of queuing.
    std::vector<std::pair<Transition, unsigned>> transitions;
    // True from the queuing of a dispatcher until it finds the queue empty. It limits a track to
    // one dispatcher, which is what keeps its transitions in order.
    bool dispatcherActive = false;
};

// A copy of the pointers a transition needs. It keeps that chain alive after the mutex is
// released, even if a restart replaces the holder's own pointers meanwhile.
struct MixingEngine::Chain {
    std::shared_ptr<AudioSource> source;
    std::shared_ptr<vela::FrameConnector> connector;
    std::shared_ptr<vela::AudioGain> gain;
};

MixingEngine::MixingEngine(std::shared_ptr<vela::FrameSink> output, const vela::FrameFormat& format)
    : logger(Poco::Logger::get("trackmixer")),
      executor(0, 8, "mixer"),
      format(format),
      mixer(std::make_shared<vela::AudioMixer>(format)),
      output(std::move(output)),
      silence(format, kSilenceFrameSamples) {
    // The parameter of the same name has been moved from and is null here, so the member must be
    // named explicitly.
    mixer->setFrameSink(this->output);
    static_cast<void>(mixer->setClippingFactor(0.0));
    silence.startFeeding(std::make_shared<vela::MixerChannel>(mixer));
    executor.schedulePeriodic([this] { collectGarbage(); }, kCollectorPeriodMs, kCollectorPeriodMs,
                              "garbage_collector");
}

MixingEngine::~MixingEngine() {
    poco_debug(logger, "shutting down...");
    output->flush();
    mixer->flushAllChannels();
    // Must finish in the destructor's body: the track list and the mixer are declared after the
    // executor and so are destroyed before it, while jobs still use them.
    executor.cancelAll(true);
    poco_debug(logger, "cleanup complete");
}

// The mutex is held throughout, so no transition can see a half-built chain. Starting a source
// that already has a live track returns the same id with a new chain, and transitions queued for
// the old one lapse.
int MixingEngine::startTrack(const std::shared_ptr<AudioSource>& source, int startDelayMs, double gain) {
    std::lock_guard<std::mutex> lock(mutex);
    const HolderPtr holder = registerTrack(source);
    setUpTrack(*holder);
    static_cast<void>(holder->gain->setGainMask(source->getGainMask()));
    // No fade and no delay, and set before play(), so the first frames already have the starting
    // gain.
    static_cast<void>(holder->gain->setGain(gain, 0, 0));
    // A source that is not READY refuses to play and logs it; its track goes
    // once the source is CLOSED.
    if (startDelayMs < 1) {
        holder->connector->setHold(false);
        static_cast<void>(source->play(holder->connector));
    } else {
        // The source starts playing at once into a held connector; only the release of the hold
        // waits for the delay.
        holder->connector->setHold(true);
        static_cast<void>(source->play(holder->connector));
        const int id = holder->id;
        static_cast<void>(enqueueTransition(id, [this, id, startDelayMs](const HolderPtr& h, unsigned generation) {
            std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
            // Looked up after the sleep, so that a restart during it is noticed. If the track went
            // from generation 1 to 2 meanwhile, this transition leaves the new connector held and
            // the one queued by the second start releases it.
            const Chain chain = chainOf(*h, id, generation, "enable");
            if (!chain.source) {
                return;
            }
            poco_information(
                logger, Poco::format("enabling audio stream for %s: trackId=%d", chain.source->getObjectName(), id));
            chain.connector->setHold(false);
        }));
    }
    return holder->id;
}

// OK means the change was queued, not that it has been applied; E_NOTFOUND means the track is
// unknown or its source is closed.
vela::ReturnCode MixingEngine::setTrackGain(int trackId, double gain, int fadeMs, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex);
    return enqueueTransition(trackId, [this, trackId, gain, fadeMs, delayMs](const HolderPtr& h, unsigned generation) {
        const Chain chain = chainOf(*h, trackId, generation, "gain");
        // The delay is handed to the gain stage instead of being slept here, so it doesn't hold up
        // the track's next transition. Negative times are raised to 0 before the cast, as -1 would
        // become 4294967295 in a 32-bit unsigned.
        if (chain.gain) {
            // A gain the stage refuses leaves its gain as it was.
            static_cast<void>(chain.gain->setGain(gain, static_cast<unsigned>(std::max(fadeMs, 0)),
                                                  static_cast<unsigned>(std::max(delayMs, 0))));
        }
    });
}

vela::ReturnCode MixingEngine::stopTrack(int trackId, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex);
    // Fixed when the stop is asked for, so time spent queued counts: with a delay of 5000 ms and
    // 2000 ms behind earlier transitions, 3000 ms are left to wait.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(delayMs, 0));
    if (const HolderPtr holder = findLiveTrack(trackId)) {
        // Done here and not in the transition, which may be queued behind the very stop it has to
        // hurry.
        holder->stopDue = std::min(holder->stopDue, due);
        stopAsked.notify_all();
    }
    return enqueueTransition(trackId, [this, trackId, due](const HolderPtr& h, unsigned generation) {
        {
            // The wait gives up the mutex, so other calls go on. The deadline is worked out again
            // after every wake-up, because the condition variable is shared by all tracks and can
            // wake spuriously. Example: a stop due in 10 s is waiting when one with delay 0
            // arrives; stopDue drops to now and the loop ends.
            std::unique_lock<std::mutex> wait(mutex);
            for (auto until = std::min(due, h->stopDue); std::chrono::steady_clock::now() < until;
                 until = std::min(due, h->stopDue)) {
                stopAsked.wait_until(wait, until);
            }
        }
        // chainOf() locks the mutex itself, which is why the wait's lock is confined to the block
        // above.
        const Chain chain = chainOf(*h, trackId, generation, "stop");
        if (!chain.source) {
            return;
        }
        poco_information(logger,
                         Poco::format("stopping the track id=%d name=%s", trackId, chain.source->getObjectName()));
        chain.connector->flush();
        chain.source->close();
    });
}

// A default Chain, recognised by its null source, tells the caller to do nothing.
MixingEngine::Chain MixingEngine::chainOf(const SourceHolder& holder, int trackId, unsigned generation,
                                          const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (trackId != holder.id) {
        poco_error(logger, Poco::format("OOPS: the impossible transition happened! trackId=%d but holder->id=%d",
                                        trackId, holder.id));
        return {};
    }
    if (generation != holder.generation) {
        poco_debug(logger, Poco::format("%s transition for track id=%d dropped: the track was set up again",
                                        std::string(what), trackId));
        return {};
    }
    return {holder.source, holder.connector, holder.gain};
}

// Purging first means a source found closed here loses its old track and gets a new id; one
// reopened before any purge keeps its id.
MixingEngine::HolderPtr MixingEngine::registerTrack(const std::shared_ptr<AudioSource>& source) {
    purgeClosedTracks();
    for (const HolderPtr& holder : tracks) {
        if (holder->source == source) {
            poco_notice(logger,
                        Poco::format("reusing existing track %s with id=%d", source->getObjectName(), holder->id));
            return holder;
        }
    }
    lastTrackId = nextTrackId(lastTrackId);
    poco_information(logger, Poco::format("registering track %s with id=%d", source->getObjectName(), lastTrackId));
    tracks.push_back(std::make_shared<SourceHolder>(lastTrackId, source));
    return tracks.back();
}

void MixingEngine::setUpTrack(SourceHolder& holder) {
    ++holder.generation;
    // A stop asked of the previous chain must not shorten the wait of a later stop of this one.
    holder.stopDue = std::chrono::steady_clock::time_point::max();
    holder.channel = std::make_shared<vela::MixerChannel>(mixer);
    holder.gain = std::make_shared<vela::AudioGain>(format);
    holder.connector = std::make_shared<vela::FrameConnector>();
    holder.connector->setFrameSink(holder.gain);
    // Stays held until startTrack() or its delayed transition releases it.
    holder.connector->setHold(true);
    holder.gain->setFrameSink(holder.channel);
    static_cast<void>(holder.gain->setGainMask(holder.source->getGainMask()));
    poco_information(logger, Poco::format("track %d is set up: %s -> %s -> %s -> MIXER", holder.id,
                                          holder.source->getObjectName(), holder.gain->getObjectName(),
                                          holder.channel->getSinkName()));
}

// Treats a closed track that hasn't been purged yet as already gone.
MixingEngine::HolderPtr MixingEngine::findLiveTrack(int trackId) const {
    for (const HolderPtr& holder : tracks) {
        if (holder->id == trackId && holder->source->getState() != AudioSourceState::CLOSED) {
            return holder;
        }
    }
    return nullptr;
}

vela::ReturnCode MixingEngine::enqueueTransition(int trackId, Transition transition) {
    const HolderPtr holder = findLiveTrack(trackId);
    if (!holder) {
        poco_error(logger, Poco::format("enqueing transition for track id=%d but holder not found", trackId));
        return vela::ReturnCode::E_NOTFOUND;
    }
    holder->transitions.emplace_back(std::move(transition), holder->generation);
    if (holder->dispatcherActive) {
        poco_trace(logger, Poco::format("no dispatcher enqueued for %s: already active holder=%#lx",
                                        holder->source->getObjectName(), addressOf(holder.get())));
        return vela::ReturnCode::OK;
    }
    // The job shares ownership of the holder, which therefore outlives a purge. The flag can be
    // set after queuing because the dispatcher first needs the mutex that the caller still holds.
    executor.enqueue([this, trackId, holder] { dispatchTransitions(trackId, holder); },
                     holder->source->getObjectName());
    holder->dispatcherActive = true;
    poco_trace(logger, Poco::format("enqueued dispatcher for %s holder=%#lx", holder->source->getObjectName(),
                                    addressOf(holder.get())));
    return vela::ReturnCode::OK;
}

void MixingEngine::dispatchTransitions(int trackId, const HolderPtr& queuedFor) {
    std::unique_lock<std::mutex> lock(mutex);
    const HolderPtr holder = findLiveTrack(trackId);
    if (!holder) {
        poco_notice(logger, Poco::format("abort transitions for track with id=%d: not found", trackId));
        // The holder may yet be reused for its reopened source: it must not
        // keep a dispatcher that will never run.
        queuedFor->transitions.clear();
        queuedFor->dispatcherActive = false;
        return;
    }
    poco_debug(logger, Poco::format("DISPATCHER START: holder=%#lx source=%s", addressOf(holder.get()),
                                    holder->source->getObjectName()));
    while (!holder->transitions.empty()) {
        // Moved out and erased before unlocking, since new transitions may be appended, and the
        // vector reallocated, while this one runs.
        auto [transition, generation] = std::move(holder->transitions.front());
        holder->transitions.erase(holder->transitions.begin());
        lock.unlock();
        // A transition that throws is logged and the ones behind it still run.
        try {
            transition(holder, generation);
        } catch (const std::exception& e) {
            poco_error(logger, Poco::format("exception running transition on track=%s id=%d what='%s'",
                                            holder->source->getObjectName(), trackId, vela::quotedText(e.what())));
        }
        lock.lock();
    }
    // Cleared under the same lock that saw the queue empty, so a transition added afterwards
    // starts a new dispatcher and none is left stranded.
    holder->dispatcherActive = false;
    poco_debug(logger, Poco::format("DISPATCHER COMPLETE: holder=%#lx source=%s", addressOf(holder.get()),
                                    holder->source->getObjectName()));
}

// Takes the mutex itself; purgeClosedTracks() can't, because registerTrack() calls it with the
// non-recursive mutex already held.
void MixingEngine::collectGarbage() {
    std::lock_guard<std::mutex> lock(mutex);
    purgeClosedTracks();
}

void MixingEngine::purgeClosedTracks() {
    auto closed = [this](const HolderPtr& holder) {
        if (holder->source->getState() != AudioSourceState::CLOSED) {
            return false;
        }
        poco_information(logger, Poco::format("purging track=%s id=%d", holder->source->getObjectName(), holder->id));
        return true;
    };
    // remove_if applies the predicate once per track, so each purge is logged once.
    tracks.erase(std::remove_if(tracks.begin(), tracks.end(), closed), tracks.end());
}
