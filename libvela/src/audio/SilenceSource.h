#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <cstdint>
#include <memory>

namespace vela {

class FrameFormat;
class FrameSink;

/// Writes frames of silence into a sink: one at a time on request, or
/// continuously from a feeder thread that the sink alone paces (a sink that
/// returns at once makes it spin until stopped). Pts count samples from 0 and
/// run on across stops and restarts.
class VELA_API SilenceSource {
public:
    /// frameSize in samples per channel. Throws InvalidArgumentsException when
    /// it is 0 or when the silent frame cannot be allocated in that format.
    SilenceSource(const FrameFormat& format, unsigned frameSize);
    /// Stops and joins a feeder; release a sink that blocks it first.
    ~SilenceSource();

    SilenceSource(const SilenceSource&) = delete;
    SilenceSource& operator=(const SilenceSource&) = delete;

    /// Writes one frame; OK whatever the sink answered. Not to be mixed with a
    /// running feeder. Throws InvalidArgumentsException for an empty sink.
    ReturnCode readFrame(std::shared_ptr<FrameSink> sink);
    /// Starts the feeder into sink; does nothing while it runs. Throws
    /// InvalidArgumentsException for an empty sink.
    void startFeeding(const std::shared_ptr<FrameSink>& sink);
    /// The feeder ends after the write in progress; join waits for that.
    void stop(bool join);
    /// Samples per channel written so far.
    std::int64_t getSampleCount() const;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
