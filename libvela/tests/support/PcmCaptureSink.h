#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "audio/FrameSink.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

/// What one frame brought.
struct PcmCapturedFrame {
    int samples = 0;
    int channels = 0;
    int rate = 0;
    int format = -1;
    std::uint64_t layoutMask = 0;
    std::map<std::string, std::string> metadata;
};

/// Terminal frame sink that keeps every frame's samples as interleaved s16
/// (float rounded as FFmpeg's converter does), what each frame described, and
/// counts drains and flushes. Thread-safe.
class PcmCaptureSink : public ObjectBase, public FrameSink {
public:
    PcmCaptureSink();
    ~PcmCaptureSink() override;

    /// The result every write returns from now on (OK by default); the frame
    /// is not kept unless it is OK.
    void setResult(const ReturnCode& result);

    std::vector<std::int16_t> samples() const;
    std::vector<PcmCapturedFrame> frames() const;
    int drains() const;
    int flushes() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela::test
