#pragma once

#include "CodecTable.h"
#include "FrameFormat.h"
#include "VelaExport.h"
#include "audio/Rational.h"

#include <string>

namespace vela {

class StreamInfoImpl;

/// Immutable description of one probed elementary stream, held as
/// std::shared_ptr<const StreamInfo>. Each getter returns the value stored when
/// the stream was probed; none fails. Any thread may read it.
class VELA_API StreamInfo {
public:
    /// The library's implementation behind the interface (it holds the codec
    /// parameters); null for descriptions of another kind.
    virtual const StreamInfoImpl* getImpl() const = 0;
    virtual ~StreamInfo() = default;

    /// FFmpeg stream index inside the container.
    virtual int getIndex() const = 0;
    /// Bit/s: the low 32 bits of FFmpeg's 64-bit value.
    virtual int getBitRate() const = 0;
    virtual CodecId getCodecId() const = 0;
    virtual SampleFormat getSampleFormat() const = 0;
    virtual ChannelLayout getChannelLayout() const = 0;
    /// Stored apart from the layout, not derived from it.
    virtual int getNumChannels() const = 0;
    /// In Hz; any rate, not only those FrameFormat's rate check accepts.
    virtual int getSampleRate() const = 0;
    /// Equal when codec, bit rate, layout, channels, index, sample format and
    /// rate match; the time base is not compared.
    virtual bool operator==(const StreamInfo& other) const = 0;
    virtual bool operator!=(const StreamInfo& other) const = 0;
    virtual Rational getTimeBase() const = 0;
    /// Eight indented "label : value" lines, each ending in a newline.
    virtual std::string toString() const = 0;
};

} // namespace vela
