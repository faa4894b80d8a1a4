#pragma once

#include "FrameFormat.h"
#include "audio/AudioFrame.h"

#include <cstdint>

namespace vela::test {

/// Sample patterns, in 16-bit units (S32I scaled by 2^16, FLTP by 2^-15).
enum class SamplePattern {
    SILENCE,        ///< every sample 0
    RAMP,           ///< every channel: running index modulo 2^15
    INVERTED_RIGHT, ///< RAMP, but channel 1 is its negation (catches swapped channels)
};

/// The RAMP value of a running sample index.
int rampValue(std::int64_t index);

/// The expected value of `channel` at running index `index` of a pattern.
int patternValue(SamplePattern pattern, int channel, std::int64_t index);

/// A frame of `format` with `nbSamples` samples per channel and `pts`, its
/// buffers allocated but not filled. Both layout fields are set.
AudioFrame allocateFrame(const FrameFormat& format, int nbSamples, std::int64_t pts = 0);

/// A frame of `format` with `nbSamples` samples per channel and `pts`, filled
/// with `pattern` starting at running index `firstIndex` (pass the index after
/// the previous frame to continue a ramp). Both layout fields are set.
AudioFrame makeFrame(const FrameFormat& format, int nbSamples, std::int64_t pts = 0,
                     SamplePattern pattern = SamplePattern::RAMP, std::int64_t firstIndex = 0);

/// One sample of a frame in 16-bit units, for any SampleFormat.
double sampleAt(const AVFrame* frame, int channel, int index);

/// Index of the first sample (any channel) that differs from `pattern`
/// starting at `firstIndex`, or -1 when all match (within half a 16-bit step).
int firstMismatch(const AVFrame* frame, SamplePattern pattern, std::int64_t firstIndex = 0);

} // namespace vela::test
