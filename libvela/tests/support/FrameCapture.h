#pragma once

#include "audio/FrameSinkAdapter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vela {
class AudioFrame;
class FrameFormat;
} // namespace vela

namespace vela::test {

/// One frame as it reached a FrameCapture.
struct CapturedFrame {
    std::int64_t pts;
    int samples;
    /// Interleaved 16-bit samples; kept only for S16 interleaved frames.
    std::vector<std::int16_t> data;
    std::map<std::string, std::string> metadata;
};

/// The end of a chain under test: a FrameSinkAdapter that records what arrives.
/// Park a dispatcher with sink()->setHold(true) (flush-safe), or bound a flood
/// of frames with stopAfter(). Call releaseAll() before destroying the stage
/// that writes into it.
class FrameCapture {
public:
    FrameCapture();
    ~FrameCapture();

    const std::shared_ptr<FrameSinkAdapter>& sink() const { return adapter; }

    /// All-zero frames are not kept.
    void setSkipSilence(bool skip);
    /// Once `frames` frames are kept, the next writer waits inside the handler
    /// until releaseAll(). 0: no bound.
    void stopAfter(std::size_t frames);
    /// Releases the hold and every writer waiting in the handler; from then on
    /// nothing more is kept.
    void releaseAll();

    /// True once at least n frames (or samples) are kept.
    bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout);
    bool waitForSamples(std::int64_t n, std::chrono::milliseconds timeout);

    std::vector<CapturedFrame> frames() const;
    /// The kept frames' interleaved samples, one after another.
    std::vector<std::int16_t> samples() const;
    std::int64_t sampleCount() const;
    void clear();

private:
    ReturnCode keep(AudioFrame& frame);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<CapturedFrame> kept;
    std::int64_t keptSamples = 0;
    bool skipSilence = false;
    std::size_t limit = 0;
    bool released = false;
    std::shared_ptr<FrameSinkAdapter> adapter;
};

} // namespace vela::test
