#pragma once

#include "audio/StreamInfo.h"

namespace vela::test {

/// A stream description with fields set by the test.
class TestStreamInfo : public StreamInfo {
public:
    TestStreamInfo(SampleFormat format, ChannelLayout layout, int channels, int rate)
        : format(format), layout(layout), channels(channels), rate(rate) {}

    SampleFormat getSampleFormat() const override { return format; }
    ChannelLayout getChannelLayout() const override { return layout; }
    int getNumChannels() const override { return channels; }
    int getSampleRate() const override { return rate; }

    SampleFormat format;
    ChannelLayout layout;
    int channels;
    int rate;
};

} // namespace vela::test
