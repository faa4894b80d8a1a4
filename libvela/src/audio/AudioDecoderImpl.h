#pragma once

#include "CodecTable.h"
#include "ErrorRepeatCounter.h"
#include "FrameFormat.h"
#include "ObjectBase.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSourceImpl.h"
#include "audio/InvalidDataRun.h"
#include "audio/PacketSinkImpl.h"
#include "lib/ffmpeg/FfmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <map>
#include <memory>
#include <string>

namespace vela {

class StreamInfoImpl;

/// The decoder's implementation (internal; tests reach its drain and flush
/// behind the sink guard through it). Packets arrive on one thread at a time.
class AudioDecoderImpl : public FrameSourceImpl, public PacketSinkImpl {
public:
    AudioDecoderImpl(const ObjectBase& owner, CodecId codec, const StreamInfoImpl* stream);
    ~AudioDecoderImpl() override;

    ReturnCode writePacket(AudioPacket& packet) override;
    void drain() override;
    void flush() override;

    DecoderCounters counters;

private:
    /// Returns false (logged) when the output frame cannot join the stream.
    bool checkFormat();
    ReturnCode deliver();

    Poco::Logger& log;
    const AVCodec* decoder = nullptr;
    ffmpeg::CodecContext codecContext;
    AVCodecID codecId = AV_CODEC_ID_NONE;
    AudioFrame output;
    FrameFormat currentFormat;
    bool formatKnown = false;
    std::map<std::string, std::string> pendingMetadata;
    /// Damaged packets skipped in a row; a decoded frame ends the run.
    InvalidDataRun invalidData;
    /// A stopped sink refuses every frame that is still on its way.
    ErrorRepeatCounter deliveryErrors;
};

} // namespace vela
