#pragma once

#include "ObjectBase.h"
#include "audio/OutputInfo.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <string>

namespace vela {

/// The library's output information over one FFmpeg output context (internal).
class OutputInfoLoader : public ObjectBase, public OutputInfo {
public:
    /// An output context for `target` with the muxer `format` ("" lets
    /// libavformat guess from the target's name). Throws UnsupportedException
    /// "Unable to allocate context for output format!".
    OutputInfoLoader(const std::string& target, const std::string& format);
    ~OutputInfoLoader() override;

    std::shared_ptr<AudioEncoder> createEncoder(CodecId codec, const FrameFormat& input,
                                                const std::map<std::string, std::string>& options) override;
    ReturnCode addStream(const std::shared_ptr<const StreamInfo>& info) override;
    ReturnCode addStream(const std::shared_ptr<AudioEncoder>& encoder) override;
    /// For RTP, the payload type it announces binds the muxer, also after a
    /// reopen: the muxer alone would pick another dynamic type than the text.
    std::string getSdp() override;

    AVFormatContext* getContext() const { return context.get(); }
    /// Replaces a context that has been through a header by a fresh one with
    /// the same muxer, target, flags and streams: libavformat keeps each
    /// stream's last dts across a trailer and a new header, so a reused
    /// context refuses a stream whose timestamps start afresh. Returns 0 or
    /// the FFmpeg error, which leaves the old context in place.
    int renewContext();

private:
    void pinPayloadType(AVFormatContext* target) const;

    ffmpeg::OutputContext context;
    /// The payload type the SDP announced; -1 before one did.
    int payloadType = -1;
};

} // namespace vela
