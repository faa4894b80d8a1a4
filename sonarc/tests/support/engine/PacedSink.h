#pragma once

#include "FrameFormat.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vela {
class AudioFrame;
class FrameSinkAdapter;
} // namespace vela

namespace sonarc::test {

/// The end of a chain under test that takes S16 interleaved frames at the
/// pace of real time, as a sound card would (the first frame starts the
/// clock), and counts the samples that came and those that were not silent.
class PacedSink {
public:
    explicit PacedSink(const vela::FrameFormat& format);
    /// Flushes the sink, so no writer stays inside.
    ~PacedSink();
    PacedSink(const PacedSink&) = delete;
    PacedSink& operator=(const PacedSink&) = delete;

    const std::shared_ptr<vela::FrameSinkAdapter>& sink() const { return adapter; }
    /// Samples per channel taken so far.
    std::int64_t samples() const { return taken; }
    /// Of those, the samples of frames that held anything above a whisper.
    std::int64_t audibleSamples() const { return audible; }

private:
    void take(vela::AudioFrame& frame);

    const vela::FrameFormat format;
    std::chrono::steady_clock::time_point start;
    std::atomic<std::int64_t> taken{0};
    std::atomic<std::int64_t> audible{0};
    std::shared_ptr<vela::FrameSinkAdapter> adapter;
};

} // namespace sonarc::test
