#pragma once

#include "FrameFormat.h"
#include "LogThrottle.h"
#include "audio/AlsaSinkImpl.h"
#include "lib/alsa/AlsaPcm.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vela {

/// S16I playback straight through libasound: blocking snd_pcm_writei, underrun
/// recovery, buffer level from snd_pcm_avail. Frames much smaller than a
/// period are gathered into one write while the running device lacks at most a
/// period to be full: each write is a message to a sound server or a wake-up
/// of the driver. Gathered frames count as written and as queued; a drain or
/// flush writes them. A device that fails for good
/// (unplugged, its sound server gone) is closed and reopened by the writer,
/// at most once per second; meanwhile writes return E_IO at once. Writes wait
/// in a poll of their own: a device that takes nothing for a second or two
/// buffers is restarted, as after an underrun.
class AlsaFastSinkImpl : public AlsaSinkImpl {
public:
    /// Throws UnsupportedException for any format but S16I, and
    /// InputOutputException when the device cannot be opened or refuses a
    /// parameter (buffer and period sizes only warn).
    AlsaFastSinkImpl(const std::string& sinkName, Poco::Logger* logger, const std::string& device,
                     const FrameFormat& format, unsigned int bufferSize, unsigned int periodSize);
    /// Closes the device without draining.
    ~AlsaFastSinkImpl() override;

    /// Plays out the queue (blocks); returns at once while the device is closed.
    void drain() override;
    /// Queued samples keep playing.
    void flush() override;
    ReturnCode writeFrame(AudioFrame& frame) override;
    int getBufferLevel(int unit) override;
    int getNumXruns() override;
    std::int64_t getSampleCount() override;

private:
    /// The device opened and prepared; throws InputOutputException with a
    /// text (not logged) when it cannot be.
    alsa::Pcm open();
    /// Throws InputOutputException naming the call that failed, if one did.
    void check(const alsa::PcmFailure& failure);
    /// False when the underrun could not be recovered.
    bool handleXrun();
    void closeForReopen();
    /// True when the device is open again; tries at most once per second.
    bool reopenWhenDue();
    /// Queued frames; 0 when the device reports an error (it is not running).
    long queuedFrames();
    /// Sizes the gathering buffer for the device just opened.
    void prepareGathering();
    /// Whether the running device holds enough to wait for a gathered write.
    bool deviceAhead();
    /// Writes `n` frames of which the first `held` were gathered earlier (and
    /// counted). An underrun drops the rest, but the held frames are written
    /// again after the recovery: they had been accepted.
    ReturnCode writeBlock(const std::uint8_t* data, snd_pcm_uframes_t n, snd_pcm_uframes_t held);
    /// Writes the gathered frames, if any.
    ReturnCode writeGathered();
    /// snd_pcm_writei of all `n` frames, waiting while the device takes them:
    /// the frames written (fewer when an error follows some), an error code,
    /// or -ETIMEDOUT when the device took nothing for stallBound().
    snd_pcm_sframes_t writeWaiting(const std::uint8_t* data, snd_pcm_uframes_t n);
    /// Waits at most `timeoutMs` until the device would take a write.
    void waitWritable(int timeoutMs);
    std::chrono::milliseconds stallBound() const;
    /// Drops what the stalled device holds and prepares it again; false when
    /// it cannot be.
    bool restartStalled();

    std::string device;
    FrameFormat format;
    const unsigned int requestedBuffer;
    const unsigned int requestedPeriod;
    /// Holds the granted sizes. Replaced and closed only by the writer, under
    /// deviceMutex; level readers on other threads use it under deviceMutex.
    alsa::Pcm pcm;
    std::mutex deviceMutex;
    /// Read by other threads while the writer updates them.
    std::atomic<std::int32_t> xruns{0};
    std::atomic<std::int64_t> samplesWritten{0};
    /// Gathered frames not yet written; read by level readers.
    std::atomic<long> gathered{0};
    /// Writer thread only.
    std::vector<std::uint8_t> gathering;
    snd_pcm_uframes_t gatherCapacity = 0;
    std::size_t frameBytes = 0;
    std::uint32_t falseAlarms = 0;
    bool deviceFailed = false;
    std::chrono::steady_clock::time_point lastReopen;
    LogThrottle writeErrors;
    LogThrottle xrunMessages;
};

} // namespace vela
