#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"
#include "audio/Rational.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vela {

/// What a FrameInspector has measured. Spans run from the first frame's start
/// to the latest frame's start; the sample count includes the latest frame.
struct VELA_API FrameInspectorStats {
    std::int64_t frames = 0;
    std::int64_t streamTimeUs = 0; ///< first to latest pts, in microseconds
    std::int64_t samples = 0;
    double streamSampleRate = 0.0; ///< samples per second of stream time
    std::int64_t driftUs = 0;      ///< streamTimeUs - wallTimeUs
    double wallSampleRate = 0.0;   ///< samples per second of wall-clock time
    std::int64_t wallTimeUs = 0;   ///< first to latest arrival, monotonic clock
};

class FrameInspectorImpl;

/// Diagnostic pass-through stage for decoded frames: warns on the logger
/// `name` when a frame's pts or packet dts does not continue where the
/// previous frame ended (exact comparison, differences in time-base units),
/// and measures the stream's rate against stream time and the wall clock.
/// Frames go on unchanged; the write returns the attached sink's result.
/// Counters only grow.
class VELA_API FrameInspector : public ObjectBase, public FrameSource, public FrameSink {
public:
    explicit FrameInspector(const std::string& name);
    ~FrameInspector() override;

    /// Time base of the frames' timestamps (1/1 at first), used by getStats.
    void setTimeBase(const Rational& timeBase);
    /// Any thread. Before any frame the rates are NaN, after one infinite.
    FrameInspectorStats getStats() const;

private:
    std::unique_ptr<FrameInspectorImpl> impl;
};

} // namespace vela
