#pragma once

#include "FrameFormat.h"
#include "LogThrottle.h"
#include "RetryBackoff.h"
#include "audio/AlsaSinkImpl.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct AVFormatContext;
struct AVOutputFormat;

namespace vela {

/// Playback of any interleaved format through FFmpeg's "alsa" output device,
/// which takes uncoded frames. The device opens at the first write. A device
/// that fails a write (unplugged, its sound server gone) is closed and
/// reopened by the writer, at most once per second; meanwhile writes return
/// E_IO at once.
class AlsaGenericSinkImpl : public AlsaSinkImpl {
public:
    /// Throws UnsupportedException when the "alsa" device is not registered
    /// (initializeAudioLib), cannot take uncoded frames, or for a sample format
    /// other than S16I and S32I.
    AlsaGenericSinkImpl(const std::string& sinkName, Poco::Logger* logger, const std::string& device,
                        const FrameFormat& format);
    /// Writes the trailer when the device was opened.
    ~AlsaGenericSinkImpl() override;

    void drain() override;
    void flush() override;
    /// Throws InputOutputException "failed to initialize alsa avdevice" when
    /// the device cannot be opened (the next write tries again).
    ReturnCode writeFrame(AudioFrame& frame) override;
    int getBufferLevel(int unit) override;
    int getNumXruns() override;
    std::int64_t getSampleCount() override;

private:
    /// The muxer for the device, not opened yet; throws as the constructor.
    void buildContext();
    [[noreturn]] void fail(const std::string& logText, const std::string& exceptionText);
    void closeForReopen();
    /// True when the device is open again.
    bool reopenWhenDue();

    std::string device;
    const AVOutputFormat* outputFormat = nullptr;
    ffmpeg::FormatContext formatContext;
    FrameFormat format;
    bool headerPending = true;
    bool deviceFailed = false;
    RetryBackoff reopenBackoff{std::chrono::seconds(1), std::chrono::seconds(1)};
    LogThrottle writeErrors;
    std::atomic<std::int64_t> samplesWritten{0};
};

} // namespace vela
