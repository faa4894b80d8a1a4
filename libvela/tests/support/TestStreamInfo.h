/*
 * Answers the StreamInfo interface from four values given at construction and from fixed neutral
 * values for the rest. The fields are public, so a test can change one and the next getter call
 * returns the new value.
 */
#pragma once

#include "audio/StreamInfo.h"

#include <string>

namespace vela::test {

/// A stream description with fields set by the test.
class TestStreamInfo : public StreamInfo {
public:
    TestStreamInfo(SampleFormat format, ChannelLayout layout, int channels, int rate)
        : format(format),
          layout(layout),
          channels(channels),
          rate(rate) {}

    const StreamInfoImpl* getImpl() const override { return nullptr; }
    int getIndex() const override { return 0; }
    int getBitRate() const override { return 0; }
    CodecId getCodecId() const override { return CodecId::UNKNOWN; }
    SampleFormat getSampleFormat() const override { return format; }
    ChannelLayout getChannelLayout() const override { return layout; }
    int getNumChannels() const override { return channels; }
    int getSampleRate() const override { return rate; }
    // Compares identity, not content: two objects with equal fields are unequal.
    bool operator==(const StreamInfo& other) const override { return &other == this; }
    bool operator!=(const StreamInfo& other) const override { return &other != this; }
    // One tick is one sample: 1/48000 at 48 kHz. The rate must not be 0.
    Rational getTimeBase() const override { return Rational(1, rate); }
    std::string toString() const override { return ""; }

    SampleFormat format;
    ChannelLayout layout;
    int channels;
    int rate;
};

} // namespace vela::test
