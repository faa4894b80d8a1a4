#pragma once

#include "engine/TrackEngine.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonarc::test {

/// A track engine that journals its calls instead of playing:
///   "start <source name> delay=<ms> gain=<g> -> <id>"
///   "gain <id> to=<g> fade=<ms> delay=<ms>"
///   "stop <id> after=<ms>"
/// (gains printed with "%g"). startTrack plays the source into no sink, as
/// the engine would into its track; new ids run from 1. With closeOnStop a
/// stop closes its source at once.
class RecordingEngine : public TrackEngine {
public:
    int startTrack(const std::shared_ptr<AudioSource>& source, int startDelayMs, double gain) override;
    vela::ReturnCode setTrackGain(int trackId, double gain, int fadeMs, int delayMs) override;
    vela::ReturnCode stopTrack(int trackId, int delayMs) override;

    /// Makes `trackId` known as the track of `source` (for scenes built by hand).
    void adopt(int trackId, const std::shared_ptr<AudioSource>& source);
    void setCloseOnStop(bool on) { closeOnStop = on; }
    /// Runs at the start of every startTrack (set before the engine is used).
    void setStartHook(std::function<void()> hook) { startHook = std::move(hook); }

    std::vector<std::string> calls() const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<std::string> journal;                   // Protected by mutex
    std::map<int, std::shared_ptr<AudioSource>> tracks; // Protected by mutex
    int lastId = 0;                                     // Protected by mutex
    std::atomic<bool> closeOnStop{false};
    std::function<void()> startHook;
};

} // namespace sonarc::test
