#pragma once

#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"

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
    virtual bool isCompensating() const = 0;
    virtual std::int64_t getCurrentCompensation() const = 0;
    std::int64_t getDelay(int base);

protected:
    Poco::Logger& log() const { return *FrameSinkImpl::logger; }
    /// Caller holds mutex. Sets the converter's options for `input`, then
    /// swr_init; returns its result.
    int configure(const FrameFormat& input, bool firstPtsZero);
    /// Caller holds mutex. True once a frame or a call has initialised.
    virtual bool isInitialized() const = 0;
    /// Initialises from the frame's own format when nothing did yet. OK, or
    /// E_BADVAL when that fails; the frame format's exception leaves as is.
    ReturnCode autoInitialize(const AudioFrame& frame);
    /// Format fields of the output format on the output frame.
    void describeOutput(AVFrame* out) const;
    /// The write downstream through the guard; OK without a sink.
    ReturnCode deliver();

    mutable std::mutex mutex;
    SwrContext* swr;          // Protected by mutex
    FrameFormat inputFormat;  // Protected by mutex
    const FrameFormat outputFormat;
    AudioFrame outputFrame;   // Only the writer touches it (the sink guard admits one).
};

std::unique_ptr<AudioResamplerImpl> makeQuickResamplerImpl(const std::string& name, Poco::Logger* logger,
                                                           const FrameFormat& output);
std::unique_ptr<AudioResamplerImpl> makeSmoothResamplerImpl(const std::string& name, Poco::Logger* logger,
                                                            const FrameFormat& output);

} // namespace vela
