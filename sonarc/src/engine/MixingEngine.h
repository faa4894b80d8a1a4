#pragma once

#include "engine/TrackEngine.h"

#include "FrameFormat.h"
#include "ScheduledExecutor.h"
#include "audio/SilenceSource.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Poco {
class Logger;
}
namespace vela {
class AudioGain;
class AudioMixer;
class FrameConnector;
class FrameSink;
class MixerChannel;
} // namespace vela

/// The player's output mixer. Every started source gets a track: source ->
/// FrameConnector -> AudioGain -> MixerChannel -> the shared AudioMixer ->
/// output. Gain changes, delayed starts and stops are queued per track as
/// transitions and run in order on the engine's own executor ("mixer"), so a
/// transition that sleeps blocks neither the caller nor another track. A
/// silence feed keeps the mixer producing frames while no track plays, and a
/// periodic collector drops the tracks whose source has closed.
///
/// A track is present only while its source is not CLOSED.
class MixingEngine : public TrackEngine {
public:
    /// Builds the mixer in front of `output` and starts the silence feed and
    /// the collector. Exceptions of the library constructors leave it.
    MixingEngine(std::shared_ptr<vela::FrameSink> output, const vela::FrameFormat& format);
    /// Flushes the output and every mixer input, then waits for the running
    /// transitions (a stop waiting for its delay included). Not on the engine's executor.
    ~MixingEngine() override;

    MixingEngine(const MixingEngine&) = delete;
    MixingEngine& operator=(const MixingEngine&) = delete;

    int startTrack(const std::shared_ptr<AudioSource>& source, int startDelayMs, double gain) override;
    vela::ReturnCode setTrackGain(int trackId, double gain, int fadeMs, int delayMs) override;
    vela::ReturnCode stopTrack(int trackId, int delayMs) override;

private:
    struct SourceHolder;
    using HolderPtr = std::shared_ptr<SourceHolder>;
    /// Runs on an executor worker without the mutex; gets the holder and the
    /// chain generation it was queued for.
    using Transition = std::function<void(const HolderPtr& holder, unsigned generation)>;

    /// The following four: caller holds mutex.
    HolderPtr registerTrack(const std::shared_ptr<AudioSource>& source);
    void setUpTrack(SourceHolder& holder);
    vela::ReturnCode enqueueTransition(int trackId, Transition transition);
    void purgeClosedTracks();
    HolderPtr findLiveTrack(int trackId) const;

    void dispatchTransitions(int trackId, const HolderPtr& queuedFor);
    void collectGarbage();

    /// The holder's source and chain of `generation`, or no source when the
    /// chain has been set up again since (then logs at DEBUG). Takes mutex.
    struct Chain;
    Chain chainOf(const SourceHolder& holder, int trackId, unsigned generation, const char* what);

    Poco::Logger& logger;
    std::mutex mutex;
    /// A stop was asked for: the stops waiting may be due sooner.
    std::condition_variable stopAsked;
    int lastTrackId = 0; // Protected by mutex
    vela::ScheduledExecutor executor;
    std::vector<HolderPtr> tracks; // Protected by mutex
    const vela::FrameFormat format;
    std::shared_ptr<vela::AudioMixer> mixer;
    std::shared_ptr<vela::FrameSink> output;
    vela::SilenceSource silence;
};
