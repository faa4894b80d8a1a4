#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

class FrameFormat;
class AudioMixerImpl;

/// Sums its inputs (MixerChannel sinks) into one stream of frames, with an
/// optional tanh soft clipper. It has no thread: writers meet in a rendezvous
/// and the writer that completes a set mixes and writes the output on its own
/// thread. The output sees one write at a time, in order, and the write runs
/// without the mixer's lock: channels come and go and the other writers offer
/// their next frames while the output blocks. Inputs add up; nothing is
/// averaged. Output pts count samples from construction.
class VELA_API AudioMixer : public ObjectBase, public FrameSource {
public:
    /// Any layout and rate; throws UnsupportedException unless the sample
    /// format is S16I or S32I.
    explicit AudioMixer(const FrameFormat& format);
    /// Neither drains nor flushes.
    ~AudioMixer() override;

    /// Blend c of y = c·tanh(v) + (1−c)·v, from the next mix on.
    /// E_BADVAL, factor unchanged, outside [0, 1] or for NaN.
    ReturnCode setClippingFactor(double factor);
    /// Drains the output sink, then removes every channel; waiting writers return.
    void drain(bool propagate);
    /// Flushes the output sink, then removes every channel; waiting writers return.
    void flush();
    /// Removes every channel and releases waiting writers; the output stays.
    void flushAllChannels();

private:
    friend class MixerChannel;
    std::unique_ptr<AudioMixerImpl> impl;
};

} // namespace vela
