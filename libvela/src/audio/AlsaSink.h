#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vela {

class FrameFormat;
class AlsaSinkImpl;

/// Plays the frames written into it on an ALSA playback device; the blocking
/// writes pace whatever feeds the sink to the device clock. S16I goes straight
/// to libasound; every other format through FFmpeg's "alsa" output device,
/// which needs initializeAudioLib() first.
///
/// Frames must be in the sink's own sample format and channel count: others
/// (and frames without samples buffer) are refused with E_BADVAL.
class VELA_API AlsaSink : public ObjectBase, public FrameSink {
public:
    /// Sizes in frames, 0 leaving the device's default (ignored but for S16I).
    /// S16I opens the device here; other formats open it at the first write.
    /// Throws UnsupportedException for a format the device path cannot play,
    /// InputOutputException when the device cannot be opened or refuses a
    /// parameter (the text names the failing call).
    AlsaSink(const std::string& device, const FrameFormat& format, unsigned int bufferSize, unsigned int periodSize);
    /// Closes the device without draining it.
    ~AlsaSink() override;

    /// Queued audio in 1/unit s: unit 1000 gives milliseconds, unit equal to
    /// the sample rate gives frames; -1 for any other unit and for the FFmpeg
    /// path. Any thread.
    int getBufferLevel(int unit);
    /// Writes that met an underrun; -1 for the FFmpeg path. Any thread.
    int getNumXruns() const;
    /// Frames handed to the device. Any thread.
    std::int64_t getSampleCount() const;

private:
    std::unique_ptr<AlsaSinkImpl> impl;
};

} // namespace vela
