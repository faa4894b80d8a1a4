#pragma once

#include "audio/StreamInfo.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <memory>

struct AVStream;
struct AVCodecParameters;

namespace vela {

/// The library's description of one elementary stream. Immutable; owns a copy
/// of the stream's codec parameters, so it outlives the input it came from.
class StreamInfoImpl : public StreamInfo {
public:
    /// Describes a demuxed stream. Throws UnsupportedException when its channel
    /// layout (the default one for its channel count when it has none) or its
    /// sample format has no library equivalent.
    explicit StreamInfoImpl(const AVStream* stream);
    /// A description from plain values, without codec parameters.
    StreamInfoImpl(int index, int bitRate, CodecId codecId, SampleFormat sampleFormat, ChannelLayout channelLayout,
                   int numChannels, int sampleRate, const Rational& timeBase);
    ~StreamInfoImpl() override;

    StreamInfoImpl(const StreamInfoImpl&) = delete;
    StreamInfoImpl& operator=(const StreamInfoImpl&) = delete;

    const StreamInfoImpl* getImpl() const override { return this; }
    int getIndex() const override { return index; }
    int getBitRate() const override { return bitRate; }
    CodecId getCodecId() const override { return codecId; }
    SampleFormat getSampleFormat() const override { return sampleFormat; }
    ChannelLayout getChannelLayout() const override { return channelLayout; }
    int getNumChannels() const override { return numChannels; }
    int getSampleRate() const override { return sampleRate; }
    /// Compares codec, bit rate, layout, channels, index, sample format and
    /// rate, not the time base; false for a description of another kind.
    bool operator==(const StreamInfo& other) const override;
    bool operator!=(const StreamInfo& other) const override { return !(*this == other); }
    Rational getTimeBase() const override { return timeBase; }
    std::string toString() const override;

    /// The stream's codec parameters; null for a description made from values.
    const AVCodecParameters* getCodecParameters() const noexcept { return codecParameters.get(); }

private:
    int index = 0;
    int bitRate = 0;
    CodecId codecId = CodecId::UNKNOWN;
    SampleFormat sampleFormat = SampleFormat::NONE;
    ChannelLayout channelLayout = ChannelLayout::MONO;
    int numChannels = 0;
    int sampleRate = 0;
    Rational timeBase;
    ffmpeg::CodecParameters codecParameters;
};

} // namespace vela
