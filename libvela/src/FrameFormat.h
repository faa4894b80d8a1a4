#pragma once

#include "VelaExport.h"
#include "audio/ChannelDescriptor.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstdint>
#include <memory>
#include <string>

struct AVFrame;
struct AVCodecContext;

namespace vela {

class StreamInfo;

enum class ChannelLayout : int {
    MONO = 0,
    STEREO = 1,
};

enum class SampleFormat : int {
    NONE = 0,
    S16I = 1, ///< 16-bit signed interleaved
    S16P = 2, ///< 16-bit signed planar
    FLTP = 3, ///< 32-bit float planar
    S32I = 4, ///< 32-bit signed interleaved
};

/// "MONO", "STEREO"; "????" for any other value.
VELA_API std::string getChannelLayoutName(ChannelLayout layout);
/// "NONE", "S16I", "S16P", "FLTP", "S32I"; "????" for any other value.
VELA_API std::string getSampleFormatName(SampleFormat format);

/// Throws UnsupportedException for a value outside the enumeration.
VELA_API AVSampleFormat toAv(SampleFormat format);
/// MONO 0x4, STEREO 0x3; throws UnsupportedException for other values.
VELA_API std::uint64_t toAv(ChannelLayout layout);
/// Throws UnsupportedException for FFmpeg formats without a SampleFormat.
VELA_API SampleFormat fromAv(AVSampleFormat format);
/// 0x4 MONO, 0x3 STEREO; throws UnsupportedException for any other mask.
VELA_API ChannelLayout fromAv(unsigned long long mask);
/// MONO 1, STEREO 2; throws UnsupportedException for other values.
VELA_API int getNumChannels(ChannelLayout layout);
/// 1 MONO, 2 STEREO; throws InvalidArgumentsException for channels <= 0 and
/// UnsupportedException for 3 or more.
VELA_API ChannelLayout guessChannelLayout(int channels);

/// Immutable PCM format of a frame: layout, sample format and rate with the
/// derived values. A cheap value handle: copies share one record and may be
/// read from any thread. Constructors throw the exceptions of the conversions
/// above and leave nothing allocated.
class VELA_API FrameFormat {
public:
    /// STEREO, S16I, 44100 Hz.
    FrameFormat();
    /// Throws UnsupportedException "Unsupported sample rate" unless the rate is
    /// 8000, 12000, 16000, 22050, 24000, 32000, 44100 or 48000.
    FrameFormat(ChannelLayout layout, SampleFormat format, int sampleRate);
    /// From a frame's format, rate and layout (the default layout of its channel
    /// count when it has no mask); any rate.
    explicit FrameFormat(const AVFrame* frame);
    /// As from a frame, from a codec context; any rate.
    explicit FrameFormat(const AVCodecContext* context);
    /// As the stream description reports it, the channel count included; any rate.
    explicit FrameFormat(const std::shared_ptr<const StreamInfo>& stream);

    SampleFormat sampleFormat() const noexcept;
    ChannelLayout channelLayout() const noexcept;
    int sampleRate() const noexcept;
    int numChannels() const noexcept;
    bool isPlanar() const noexcept;
    /// Bytes of one sample of one channel.
    int sampleSize() const noexcept;
    /// FFmpeg equivalents.
    AVSampleFormat avSampleFormat() const noexcept;
    std::uint64_t avChannelLayout() const noexcept;

    /// Compares everything but isPlanar and sampleSize.
    bool operator==(const FrameFormat& other) const noexcept;

    /// Position of a channel among planes or interleaved samples: -1 for every
    /// channel of MONO; STEREO gives 0 and 1 for the front channels, -1 for ALL
    /// and NONE.
    int indexOf(ChannelId channel) const;

    /// Four indented "label : value" lines.
    std::string toString() const;

private:
    struct Record;
    /// From FFmpeg's format, rate, channel count and mask (0: the default
    /// layout of the channel count).
    static std::shared_ptr<const Record> recordFromAv(AVSampleFormat avFormat, int sampleRate, int channels,
                                                      std::uint64_t mask);

    std::shared_ptr<const Record> record;
};

} // namespace vela
