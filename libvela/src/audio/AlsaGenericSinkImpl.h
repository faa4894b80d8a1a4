#pragma once

#include "FrameFormat.h"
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
/// which takes uncoded frames. The device opens at the first write.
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
    [[noreturn]] void fail(const std::string& logText, const std::string& exceptionText);

    std::string device;
    const AVOutputFormat* outputFormat = nullptr;
    ffmpeg::FormatContext formatContext;
    FrameFormat format;
    bool headerPending = true;
    std::atomic<std::int64_t> samplesWritten{0};
};

} // namespace vela
