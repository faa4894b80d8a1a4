#pragma once

#include "CodecTable.h"
#include "ObjectBase.h"
#include "audio/AudioPacket.h"
#include "audio/FrameSinkImpl.h"
#include "audio/PacketSourceImpl.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <cstdint>
#include <map>
#include <string>

struct AVCodec;

namespace vela {

class FrameFormat;

/// The encoder's implementation (internal). Frames arrive on one thread at a
/// time, behind the sink guard.
class AudioEncoderImpl : public PacketSourceImpl, public FrameSinkImpl {
public:
    AudioEncoderImpl(const ObjectBase& owner, CodecId codecId, const FrameFormat& input, bool globalHeader,
                     const std::map<std::string, std::string>& options);
    ~AudioEncoderImpl() override;

    ReturnCode writeFrame(AudioFrame& frame) override;
    void drain() override;
    void flush() override;

    void forceFrameSize(int samples);
    const AVCodecContext* getCodecContext() const { return context.get(); }
    int getFrameSize() const { return frameSize; }

private:
    void chooseFormat(const FrameFormat& input);
    void applyOptions(const std::map<std::string, std::string>& options, ffmpeg::Dictionary& dictionary);
    void chooseFrameSize(CodecId codecId);
    bool fitsContext(const AVFrame* frame) const;
    /// Sends `frame` (null: end of stream) and runs a receive pass.
    ReturnCode encode(const AVFrame* frame, bool strictDelivery);
    /// Cuts a block of up to `samples` from the FIFO, stamps it and encodes it.
    ReturnCode encodeBlock(int samples, bool strictDelivery);
    /// Delivers packets until the codec wants input or has ended; with
    /// `strictDelivery` a refused delivery ends the pass with its result.
    ReturnCode receivePackets(bool strictDelivery);

    Poco::Logger& log;
    const AVCodec* codec = nullptr;
    ffmpeg::CodecContext context;
    ffmpeg::AudioFifo fifo;
    ffmpeg::Frame workFrame;
    std::int64_t sampleCount = 0;
    int frameSize = 0;
    AudioPacket packet;
};

} // namespace vela
