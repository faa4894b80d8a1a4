#pragma once

#include "CodecTable.h"
#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSource.h"
#include "audio/PacketSink.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vela {

class StreamInfo;
class AudioDecoderImpl;

/// What a decoder delivered: frames whose delivery returned OK and their
/// per-channel samples. Updated by the writing thread, readable from any
/// thread; both wrap at 2^32.
struct VELA_API DecoderCounters {
    std::atomic<std::uint32_t> framesDelivered{0};
    std::atomic<std::uint32_t> samplesDelivered{0};
};

/// Decodes packets into PCM frames for the attached frame sink, carrying the
/// packets' metadata over to the frames. The format of the first decoded
/// frame is fixed for the decoder's life: frames of any other format are
/// refused with E_BADVAL (sources restart with a new decoder).
///
/// writePacket (through the PacketSink handle) returns OK (also for a damaged
/// packet it skips, up to 100 in a row or 1 MiB), E_IO for a decoder
/// failure, E_BADVAL for a changed or unsupported format, or the frame sink's
/// own failure; exceptions of the frame sink pass through.
class VELA_API AudioDecoder : public ObjectBase, public PacketSink, public FrameSource {
public:
    /// Decoder for the stream's codec, set up from its codec parameters.
    /// Throws UnsupportedException "Unable to find codec", "Unable to allocate
    /// audio decoder!", "Unable to set params on decoder." or "Unable to open
    /// decoder.".
    explicit AudioDecoder(const std::shared_ptr<const StreamInfo>& info);
    /// The same with FFmpeg's default parameters.
    explicit AudioDecoder(CodecId codec);
    ~AudioDecoder() override;

    /// The live counters.
    const DecoderCounters& getCounters() const;

private:
    std::unique_ptr<AudioDecoderImpl> impl;
};

} // namespace vela
