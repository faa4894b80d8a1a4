#pragma once

#include "engine/AudioSource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
class URI;
}
namespace vela {
class GenericDecoderChain;
class PlaybackThread;
class StreamInput;
} // namespace vela

/// The source of an rtp:// URL. A URL with a query (format, rate, channels,
/// pt) is received through the session description made from it; a bare URL
/// is opened directly and needs a static payload type. The stream is decoded
/// by a playback thread under the full-buffer algorithm into a chain of the
/// configured packet and PCM FIFOs; the source is READY once the chain holds
/// the configured amount of audio, and goes CLOSING when the input is lost.
///
/// At most one opening starts a second. The opening's blocking work (the
/// input's open and the checks of what it found, the tear-down of the last
/// opening) runs as jobs on the executor "src-io"; process() under the
/// source's mutex only starts jobs, reads their results and watches the
/// buffer, so an absent sender never holds that mutex.
class RtpAudioSource : public AudioSource {
public:
    RtpAudioSource(const Poco::URI& url, const vela::FrameFormat& outputFormat, const std::string& name);
    /// Closes; waits for no job (the jobs own what they use).
    ~RtpAudioSource() override;

    /// Packet FIFO and PCM FIFO lengths and the READY level, in ms, for the
    /// next opening. Only while CLOSED (else E_BADSTATE); takes no lock, so
    /// call it before the source is handed over.
    vela::ReturnCode configureBuffers(int inMs, int outMs, int readyThresholdMs);

    std::string getActiveResourceUrl() override;
    std::int64_t getBufferLevel(int unit) override;
    std::int64_t getBufferSize(int unit) override;
    void process(AudioSourceState current) override;

protected:
    vela::ReturnCode openImpl() override;
    void closeImpl() override;
    vela::ReturnCode startPlayback(std::shared_ptr<vela::FrameSink> sink) override;

private:
    /// Where the opening stands; IDLE between openings.
    enum class Step { IDLE, OPENING_INPUT, BUFFERING };
    struct OpenOutcome;

    /// All of these: caller holds `mutex`.
    void advanceOpening();
    void startOpening();
    void takeOpenOutcome();
    void buildPlayback(const OpenOutcome& outcome);
    void takePlaybackEvent(AudioSourceState current);
    /// Hands the thread and chain to a job that releases them and then closes
    /// the input; drops a pending open result.
    void retireOpening();

    const std::shared_ptr<vela::StreamInput> input;       // used by one job or pump at a time
    std::shared_ptr<vela::GenericDecoderChain> chain;     // Protected by mutex
    std::shared_ptr<vela::PlaybackThread> playbackThread; // Protected by mutex
    // Set while CLOSED, before the source is shared; read by the openings.
    int inputBufferMs = 0;
    int outputBufferMs = 0;
    int readyThresholdMs = 0;

    InOrderJobs jobs = sourceJobQueue();
    Step step = Step::IDLE;                               // Protected by mutex
    EngineTimePoint nextOpening = EngineTimePoint::min(); // Protected by mutex
    std::shared_ptr<OpenOutcome> openOutcome;             // Protected by mutex
};
