#pragma once

#include "FrameFormat.h"

namespace vela {

/// Immutable description of one probed elementary stream, held as
/// std::shared_ptr<const StreamInfo>. Each getter returns the value stored when
/// the stream was probed; none fails.
class StreamInfo {
public:
    virtual ~StreamInfo() = default;

    virtual SampleFormat getSampleFormat() const = 0;
    virtual ChannelLayout getChannelLayout() const = 0;
    /// Stored apart from the layout, not derived from it.
    virtual int getNumChannels() const = 0;
    /// In Hz; any rate, not only those FrameFormat's rate check accepts.
    virtual int getSampleRate() const = 0;
};

} // namespace vela
