#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <cstdint>
#include <memory>

namespace vela {

class FrameFormat;
class AudioResamplerImpl;

/// How an AudioResampler converts and compensates.
enum class ResampleAlgorithm : int {
    /// Whole frames; one-off and background corrections are timestamp shifts,
    /// applied at most once per second of input.
    QUICK = 0,
    /// Raw sample buffers; one-off corrections are timestamp shifts, the
    /// background correction changes the output rate. Any value but QUICK.
    SMOOTH = 1,
};

/// Converts frames of one format to the fixed output format and lets its
/// owner add or remove audio, once or steadily. Output pts and durations are
/// in 1/(input rate × output rate) s. Control calls may come from any thread
/// while a writer is inside.
class VELA_API AudioResampler : public ObjectBase, public FrameSource, public FrameSink {
public:
    AudioResampler(const FrameFormat& output, ResampleAlgorithm algorithm);
    /// Neither drains nor flushes.
    ~AudioResampler() override;

    /// Configures the conversion from `input`; 0, or FFmpeg's negative error
    /// code. Optional: the first written frame initialises with its own format.
    int initialize(const FrameFormat& input);
    /// Requests `samples` input samples' worth of audio more (negative: less).
    /// E_BADSTATE before initialisation; E_BADVAL when removing more than the
    /// input consumed so far (SMOOTH: since its last reconfiguration).
    ReturnCode addCompensationFrames(int samples);
    /// Standing correction of `samplesPerSecond` (signed) while `enable`.
    /// E_BADVAL when enabling with 0, a non-finite rate, or (SMOOTH) a rate
    /// that leaves no positive output rate.
    ReturnCode setBackgroundCompensation(bool enable, double samplesPerSecond);
    /// True while a one-off request waits to be applied.
    bool isCompensating() const;
    /// Corrections applied: timestamp units for QUICK, input samples since the
    /// last reconfiguration for SMOOTH.
    std::int64_t getCurrentCompensation() const;
    /// Audio held inside the converter, in 1/base s; 0 before initialisation.
    std::int64_t getDelay(int base);

private:
    std::unique_ptr<AudioResamplerImpl> impl;
};

} // namespace vela
