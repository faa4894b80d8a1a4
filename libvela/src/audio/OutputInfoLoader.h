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
    std::string getSdp() override;

    AVFormatContext* getContext() const { return context.get(); }

private:
    ffmpeg::OutputContext context;
};

} // namespace vela
