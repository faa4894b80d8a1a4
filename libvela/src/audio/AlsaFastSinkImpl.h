#pragma once

#include "FrameFormat.h"
#include "audio/AlsaSinkImpl.h"
#include "lib/alsa/AlsaPcm.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vela {

/// S16I playback straight through libasound: blocking snd_pcm_writei, underrun
/// recovery, buffer level from snd_pcm_avail. The device is open and prepared
/// from construction to destruction.
class AlsaFastSinkImpl : public AlsaSinkImpl {
public:
    /// Throws UnsupportedException for any format but S16I, and
    /// InputOutputException when the device cannot be opened or refuses a
    /// parameter (buffer and period sizes only warn).
    AlsaFastSinkImpl(const std::string& sinkName, Poco::Logger* logger, const std::string& device,
                     const FrameFormat& format, unsigned int bufferSize, unsigned int periodSize);
    /// Closes the device without draining.
    ~AlsaFastSinkImpl() override;

    /// Plays out the queue (blocks).
    void drain() override;
    /// Queued samples keep playing.
    void flush() override;
    ReturnCode writeFrame(AudioFrame& frame) override;
    int getBufferLevel(int unit) override;
    int getNumXruns() override;
    std::int64_t getSampleCount() override;

private:
    void open(unsigned int requestedBuffer, unsigned int requestedPeriod);
    /// Throws InputOutputException naming the call that failed, if one did.
    void check(const alsa::PcmFailure& failure);
    void handleXrun();
    /// Queued frames; 0 when the device reports an error (it is not running).
    long queuedFrames();

    std::string device;
    FrameFormat format;
    /// Open and prepared from construction to destruction; holds the granted sizes.
    alsa::Pcm pcm;
    /// Read by other threads while the writer updates them.
    std::atomic<std::int32_t> xruns{0};
    std::atomic<std::int64_t> samplesWritten{0};
    /// Writer thread only.
    std::uint32_t falseAlarms = 0;
};

} // namespace vela
