/*
 * Stands in for the engine by writing each call as a line of text and keeping a map from track id
 * to source. The mutex guards both, but is released before a source is played or closed, so code
 * reached from there can call this engine again.
 */
#include "engine/RecordingEngine.h"

#include "engine/AudioSource.h"

#include <Poco/Format.h>

#include <sstream>

namespace sonarc::test {

namespace {

std::string gainText(double gain) {
    std::ostringstream out;
    // Default stream formatting drops trailing zeros: 1.0 is written as "1" and 0.25 as "0.25".
    out << gain;
    return out.str();
}

} // namespace

int RecordingEngine::startTrack(const std::shared_ptr<AudioSource>& source, int startDelayMs, double gain) {
    // Runs before the lock and before an id is given, so the hook may read calls(), which does not
    // show this start yet.
    if (startHook) {
        startHook();
    }
    int id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = ++lastId;
        tracks[id] = source;
        journal.push_back(
            Poco::format("start %s delay=%d gain=%s -> %d", source->getObjectName(), startDelayMs, gainText(gain), id));
    }
    static_cast<void>(source->play(nullptr)); // the scene decides what a refusal means
    return id;
}

vela::ReturnCode RecordingEngine::setTrackGain(int trackId, double gain, int fadeMs, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(Poco::format("gain %d to=%s fade=%d delay=%d", trackId, gainText(gain), fadeMs, delayMs));
    return vela::ReturnCode::OK;
}

vela::ReturnCode RecordingEngine::stopTrack(int trackId, int delayMs) {
    std::shared_ptr<AudioSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex);
        journal.push_back(Poco::format("stop %d after=%d", trackId, delayMs));
        const auto it = tracks.find(trackId);
        // An unknown id is still journaled and answered with OK. A known track stays in the map
        // after its stop.
        if (it != tracks.end() && closeOnStop) {
            source = it->second;
        }
    }
    if (source) {
        source->close();
    }
    return vela::ReturnCode::OK;
}

void RecordingEngine::adopt(int trackId, const std::shared_ptr<AudioSource>& source) {
    std::lock_guard<std::mutex> lock(mutex);
    tracks[trackId] = source;
}

std::vector<std::string> RecordingEngine::calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
}

void RecordingEngine::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    // Tracks and the id counter survive, so after one start and a clear the next start is numbered
    // 2.
    journal.clear();
}

} // namespace sonarc::test
