#pragma once

#include "engine/AudioSource.h"

#include "RecordingStage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace sonarc::test {

/// 48 kHz stereo S16 interleaved, the format of the engine tests.
const vela::FrameFormat& engineTestFormat();

/// A source whose life is scripted by the test: it goes READY, CLOSING or
/// CLOSED when told to, reports the buffer level it is given, and journals
/// "openImpl", "closeImpl" and "startPlayback" into `journal()`.
class ScriptedSource : public AudioSource {
public:
    explicit ScriptedSource(const std::string& name);

    /// The subclass's own transitions, each under the source's mutex.
    void becomeReady();
    void becomeClosing();
    void closeByItself();
    /// Sets the state without callback or log, to build a scene.
    void forceState(AudioSourceState next);

    void setBufferLevelMs(std::int64_t ms) { bufferLevelMs = ms; }
    void setBufferSizeMs(std::int64_t ms) { bufferSizeMs = ms; }
    void setGainMask(double mask) { gainMask = mask; }
    /// What startPlayback returns (OK by default).
    void setStartResult(const vela::ReturnCode& result);
    void setActiveResourceUrl(const std::string& value);
    /// Its own behaviour: fail every open at once (closing again, E_IO), or
    /// become READY on its first step while OPENING.
    void failEveryOpen() { failOpen = true; }
    void readyOnFirstStep() { readyOnStep = true; }

    const std::shared_ptr<vela::test::CallLog>& journal() const { return calls; }
    int processCalls() const { return processCount; }
    /// A state change with its callback and back, the way back unannounced.
    void flickerClosing();

    std::string getActiveResourceUrl() override;
    std::int64_t getBufferLevel(int scale) override;
    std::int64_t getBufferSize(int scale) override;
    double getGainMask() override { return gainMask; }
    void process(AudioSourceState current) override;

protected:
    vela::ReturnCode openImpl() override;
    void closeImpl() override;
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override;

private:
    std::shared_ptr<vela::test::CallLog> calls = std::make_shared<vela::test::CallLog>();
    std::atomic<std::int64_t> bufferLevelMs{0};
    std::atomic<std::int64_t> bufferSizeMs{0};
    std::atomic<double> gainMask{1.0};
    std::atomic<int> processCount{0};
    std::atomic<bool> failOpen{false};
    std::atomic<bool> readyOnStep{false};
    vela::ReturnCode startResult = vela::ReturnCode::OK; // Protected by mutex
    std::string activeUrl;                               // Protected by mutex
};

} // namespace sonarc::test
