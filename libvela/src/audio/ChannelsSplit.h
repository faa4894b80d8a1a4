#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/ChannelDescriptor.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

class FrameFormat;
class Rational;
class ChannelsSplitImpl;

/// Splits a stereo stream into two mono streams, each written to the sink
/// attached for its channel. Drain and flush reach every channel's sink; a
/// sink attached through the FrameSource handle itself receives nothing.
class VELA_API ChannelsSplit : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// Stereo input only; throws UnsupportedException ("failed to parse
    /// graph" for another layout) when the graph cannot be built.
    ChannelsSplit(const FrameFormat& format, const Rational& timeBase);
    ~ChannelsSplit() override;

    using FrameSource::setFrameSink;
    /// Attaches `sink` to FRONT_LEFT or FRONT_RIGHT (an empty pointer detaches
    /// it); ALL, NONE and other values attach nothing. Not during a write.
    void setFrameSink(const std::shared_ptr<FrameSink>& sink, ChannelId channel);
    /// The mono format a channel delivers; the default format for ALL, NONE
    /// and other values.
    FrameFormat getChannelFormat(ChannelId channel) const;

private:
    std::unique_ptr<ChannelsSplitImpl> impl;
};

} // namespace vela
