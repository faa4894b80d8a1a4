#pragma once

#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <cstdint>
#include <memory>
#include <mutex>

struct SwrContext;

namespace vela {

/// What both resampler implementations share: the converter, the formats and
/// the reused output frame. One mutex covers the fields that control threads
/// and the writer both touch, and every converter call; writes downstream
/// run outside it.
class AudioResamplerImpl : public FrameSinkImpl, public FrameSourceImpl {
public:
    AudioResamplerImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& output);
    ~AudioResamplerImpl() override;

    virtual int initialize(const FrameFormat& input) = 0;
    virtual ReturnCode addCompensationFrames(int samples) = 0;
    virtual ReturnCode setBackgroundCompensation(bool enable, double samplesPerSecond) = 0;
    bool isCompensating() const;
    std::int64_t getCurrentCompensation() const;
    std::int64_t getDelay(int base);

protected:
    Poco::Logger& log() const { return *FrameSinkImpl::logger; }
    /// Caller holds mutex. Sets the converter's options for `input`, then
    /// swr_init; returns its result.
    int configure(const FrameFormat& input, bool firstPtsZero);
    /// Initialises from the frame's own format when nothing did yet. OK, or
    /// E_BADVAL when that fails; the frame format's exception leaves as is.
    ReturnCode autoInitialize(const AudioFrame& frame);
    /// Format fields of the output format on the output frame.
    void describeOutput(AVFrame* out) const;
    /// Caller holds mutex. Describes `out`, stamps it at the output position
    /// and gives it room for all `context` can return once `inputCount` more
    /// samples are in (none when it can return nothing). 0 or an AVERROR.
    int prepareOutput(AVFrame* out, SwrContext* context, int inputCount);
    /// Caller holds mutex. Logs a failed conversion, drops the output buffer
    /// and returns E_IO.
    ReturnCode conversionFailed(int averror);
    /// The write downstream through the guard; OK without a sink.
    ReturnCode deliver();

    mutable std::mutex mutex;
    ffmpeg::Resampler swr;   // Protected by mutex
    FrameFormat inputFormat; // Protected by mutex
    const FrameFormat outputFormat;
    AudioFrame outputFrame; // Only the writer touches it (the sink guard admits one).

    // Protected by mutex. The units of the sample counts and compensations
    // are the implementation's.
    bool initialized = false; // once a frame or a call has initialised
    std::int64_t inputSamples = 0;
    std::int64_t outputSamples = 0;
    std::int64_t pendingCompensation = 0;
    std::int64_t appliedCompensation = 0;
    bool backgroundEnabled = false;
    double backgroundRate = 0.0; // samples per second
};

std::unique_ptr<AudioResamplerImpl> makeQuickResamplerImpl(const std::string& name, Poco::Logger* logger,
                                                           const FrameFormat& output);
std::unique_ptr<AudioResamplerImpl> makeSmoothResamplerImpl(const std::string& name, Poco::Logger* logger,
                                                            const FrameFormat& output);

} // namespace vela
