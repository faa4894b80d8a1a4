/*
 * Turns PCM frames into encoded packets with libavcodec and hands them to the attached sink. The
 * constructor depends on its order: format, rate and layout come first, then bit rate and options,
 * then the codec is opened, and only after that is the block size known. A written frame goes
 * straight to the codec or into a sample FIFO, from which encodeBlock cuts blocks of frameSize.
 * Both paths meet in encode, which sends one frame and collects the packets that are ready. A
 * drain empties the FIFO and then signals end of stream.
 */
#include "audio/AudioEncoder.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioEncoderImpl.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vela {

namespace {

// One quantiser step in libavcodec's lambda units.
constexpr int kLambdaPerQuantiser = 118;
// Largest payload of one raw 16-bit PCM packet: fits one datagram.
constexpr int kMaxPcmPacketBytes = 1200;

// The list ends with AV_SAMPLE_FMT_NONE. A codec may have no list at all, so the caller must test
// for null first; the loop reads the first entry at once.
bool listsSampleFormat(const AVCodec* codec, AVSampleFormat format) {
    for (const AVSampleFormat* entry = codec->sample_fmts; *entry != AV_SAMPLE_FMT_NONE; ++entry) {
        if (*entry == format) {
            return true;
        }
    }
    return false;
}

// Same precondition as above, but this list ends with 0.
bool listsSampleRate(const AVCodec* codec, int rate) {
    for (const int* entry = codec->supported_samplerates; *entry != 0; ++entry) {
        if (*entry == rate) {
            return true;
        }
    }
    return false;
}

} // namespace

AudioEncoderImpl::AudioEncoderImpl(const ObjectBase& owner, CodecId codecId, const FrameFormat& input,
                                   bool globalHeader, const std::map<std::string, std::string>& options)
    : PacketSourceImpl(owner.getObjectName(), &owner.getLogger()),
      FrameSinkImpl(owner.getObjectName(), &owner.getLogger()),
      log(owner.getLogger()),
      workFrame(av_frame_alloc()) {
    // A propagating drain continues into the attached packet sink.
    sourceSide = this;
    if (!workFrame) {
        throw std::bad_alloc();
    }
    poco_information_f3(log, "Creating encoder: codec(%s), frame format(%s), globalHeader(%s)", getCodecName(codecId),
                        input.toString(), std::string(globalHeader ? "YES" : "NO"));
    codec = avcodec_find_encoder(getAvCodecId(codecId));
    if (codec == nullptr) {
        poco_error(log, "could not find encoder");
        throw UnsupportedException("Unable to find codec");
    }
    context.reset(avcodec_alloc_context3(codec));
    if (!context) {
        poco_error(log, "unable to allocate audio encoder context");
        throw UnsupportedException("Unable to allocate audio encoder context");
    }
    // Must run before the time base is set, which uses the chosen rate, and before avcodec_open2,
    // which reads all these fields.
    chooseFormat(input);
    // Without a default the codec picks its own rate: several refuse a forced 0 or -1.
    const int defaultBitRate = getDefaultBitRate(codecId);
    if (defaultBitRate != -1) {
        context->bit_rate = static_cast<std::int64_t>(defaultBitRate);
    }
    // Timestamps count samples at the rate the codec really runs at.
    context->time_base = AVRational{1, context->sample_rate};
    // With this flag the codec puts its headers into the context's extradata instead of the
    // packets, as containers such as MP4 need.
    if (globalHeader) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    ffmpeg::Dictionary dictionary;
    applyOptions(options, dictionary);
    // avcodec_open2 swaps the dictionary for one with the entries it did not use, hence the
    // address.
    const int opened = avcodec_open2(context.get(), codec, dictionary.address());
    if (opened < 0) {
        poco_error_f1(log, "could not open codec: %s", avErrorText(opened));
        throw UnsupportedException("Could not open codec");
    }
    // Waits until the codec is open, because opening it fills in context->frame_size.
    chooseFrameSize(codecId);
}

AudioEncoderImpl::~AudioEncoderImpl() = default;

// The input's own format wins if the codec takes it, then planar float, then the codec's first
// entry. Nothing here converts samples: if 16-bit input leads to planar float, fitsContext refuses
// 16-bit frames and the caller has to convert them.
void AudioEncoderImpl::chooseFormat(const FrameFormat& input) {
    const AVSampleFormat wanted = input.avSampleFormat();
    if (codec->sample_fmts == nullptr || listsSampleFormat(codec, wanted)) {
        context->sample_fmt = wanted;
    } else if (listsSampleFormat(codec, AV_SAMPLE_FMT_FLTP)) {
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    } else {
        context->sample_fmt = codec->sample_fmts[0];
    }
    const int rate = input.sampleRate();
    // The fallback is fixed, not the nearest rate: 22050 for a codec that lists 32000, 44100 and
    // 48000 gives 44100.
    context->sample_rate = (codec->supported_samplerates == nullptr || listsSampleRate(codec, rate)) ? rate : 44100;
    const std::uint64_t mask = input.avChannelLayout();
    // A codec without a layout list takes the input's layout as it is; an unlisted layout becomes
    // stereo, whatever its channel count.
    const bool takesMask = !compat::encoderListsLayouts(codec) || compat::encoderListsLayout(codec, mask);
    compat::setCodecContextLayout(context.get(), takesMask ? mask : AV_CH_LAYOUT_STEREO);
}

void AudioEncoderImpl::applyOptions(const std::map<std::string, std::string>& options, ffmpeg::Dictionary& dictionary) {
    for (const auto& [key, value] : options) {
        if (key == "global_quality") {
            context->flags |= AV_CODEC_FLAG_QSCALE;
            // A value of "4" becomes 4 * 118 = 472. Text that is no number counts as 0.
            context->global_quality = static_cast<int>(std::strtol(value.c_str(), nullptr, 10)) * kLambdaPerQuantiser;
        } else {
            dictionary.set(key, value);
        }
        poco_information_f2(log, "Encoder option: %s=%s", key, value);
    }
}

void AudioEncoderImpl::chooseFrameSize(CodecId codecId) {
    const bool pcm16 = codecId == CodecId::S16LE || codecId == CodecId::S16BE;
    if ((codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) == 0) {
        frameSize = context->frame_size;
    } else if (pcm16 || codecId == CodecId::ALAW || codecId == CodecId::MULAW) {
        // 48000 Hz gives 960 samples, 8000 Hz gives 160.
        frameSize = static_cast<int>(context->sample_rate * 0.02); // 20 ms
    } else {
        // The fifo stays null and frameSize 0; writeFrame takes the null fifo as the sign to skip
        // re-blocking.
        return; // frames of any size go straight to the codec
    }
    if (pcm16) {
        const int bytesPerFrame =
            compat::codecContextChannels(context.get()) * av_get_bytes_per_sample(context->sample_fmt);
        // At 48000 Hz, 16-bit stereo needs 960 * 4 = 3840 bytes, so the block shrinks to 1200 / 4
        // = 300 samples. Mono at 8000 Hz needs 320 bytes and keeps its 160.
        if (frameSize * bytesPerFrame > kMaxPcmPacketBytes) {
            frameSize = kMaxPcmPacketBytes / bytesPerFrame;
        }
    }
    // One block is only the starting size: av_audio_fifo_write enlarges the FIFO when a frame
    // needs more.
    fifo.reset(av_audio_fifo_alloc(context->sample_fmt, compat::codecContextChannels(context.get()), frameSize));
    if (!fifo) {
        throw std::bad_alloc();
    }
    poco_information_f1(log, "created encoder audio fifo with capacity=%d frames", frameSize);
}

void AudioEncoderImpl::forceFrameSize(int samples) {
    if (samples < 1) {
        throw InvalidArgumentsException(Poco::format("invalid frame size: %d", samples));
    }
    // An existing FIFO keeps its queued samples, which are then cut at the new size.
    if (fifo) {
        const int result = av_audio_fifo_realloc(fifo.get(), samples);
        if (result < 0) {
            throw InvalidStateException("failed to reallocate samples fifo: " + avErrorText(result));
        }
    } else {
        // A codec that took frames of any size had no FIFO until now; from here on its frames are
        // re-blocked too.
        fifo.reset(av_audio_fifo_alloc(context->sample_fmt, compat::codecContextChannels(context.get()), samples));
        if (!fifo) {
            throw std::bad_alloc();
        }
    }
    // Set last, so a failed allocation leaves the old block size in force.
    frameSize = samples;
    poco_information_f1(log, "created encoder audio fifo with capacity=%d frames", frameSize);
}

// Compares the number of channels only, not which speakers they stand for.
bool AudioEncoderImpl::fitsContext(const AVFrame* frame) const {
    return frame->format == context->sample_fmt && frame->sample_rate == context->sample_rate &&
           compat::frameChannels(frame) == compat::codecContextChannels(context.get());
}

ReturnCode AudioEncoderImpl::writeFrame(AudioFrame& frame) {
    AVFrame* input = frame.frame;
    if (input != nullptr && !fitsContext(input)) {
        // Read with the codec's layout, it would overrun the frame's buffers.
        poco_error(log, "frame format does not match the encoder");
        return ReturnCode::E_BADVAL;
    }
    if (!fifo || input == nullptr) {
        return encode(input, true);
    }
    // Skips the copy through the FIFO. With samples still queued this frame would overtake them,
    // so the FIFO must be empty.
    if (input->nb_samples == frameSize && av_audio_fifo_size(fifo.get()) == 0) {
        return encode(input, true);
    }
    const int written =
        av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(input->extended_data), input->nb_samples);
    if (written < input->nb_samples) {
        poco_error_f2(log, "writing frame into buffer. expected=%d written=%d.", input->nb_samples, written);
        return ReturnCode::E_BADVAL;
    }
    // With blocks of 1024 and writes of 800, the first write only queues, the second sends one
    // block and leaves 576, the third sends another and leaves 352. An early return leaves the
    // rest queued for the next write.
    while (av_audio_fifo_size(fifo.get()) >= frameSize) {
        const ReturnCode result = encodeBlock(frameSize, true);
        if (!(result == ReturnCode::OK)) {
            return result;
        }
    }
    return ReturnCode::OK;
}

ReturnCode AudioEncoderImpl::encodeBlock(int samples, bool strictDelivery) {
    AVFrame* block = workFrame.get();
    FrameUnref release{block};
    // av_frame_get_buffer sizes its buffers from the sample count, format and layout, so these
    // come first.
    block->nb_samples = samples;
    block->format = context->sample_fmt;
    block->sample_rate = context->sample_rate;
    compat::setFrameLayout(block, compat::codecContextLayoutMask(context.get()),
                           compat::codecContextChannels(context.get()));
    int read = av_frame_get_buffer(block, 0);
    if (read >= 0) {
        read = av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(block->extended_data), samples);
    }
    if (read < 0) {
        poco_error_f1(log, "failed to read from fifo. ret=%d", read);
        return ReturnCode::E_BADVAL;
    }
    if (read < samples) {
        poco_notice_f2(log, "short read. expected=%d read=%d", samples, read);
    }
    // Counts what was really read. Blocks of 1024, 1024 and 352 get pts 1024, 2048 and 2400.
    sampleCount += read;
    block->pts = sampleCount;
    block->nb_samples = read;
    return encode(block, strictDelivery);
}

// Pairing each send with a receive pass keeps the codec from filling up, since it can refuse input
// while finished packets wait inside.
ReturnCode AudioEncoderImpl::encode(const AVFrame* frame, bool strictDelivery) {
    const int sent = avcodec_send_frame(context.get(), frame);
    if (sent < 0) {
        poco_error_f1(log, "failed to send frame into encoder. averror=%s", avErrorText(sent));
        return ReturnCode::E_IO;
    }
    return receivePackets(strictDelivery);
}

ReturnCode AudioEncoderImpl::receivePackets(bool strictDelivery) {
    for (;;) {
        const int received = avcodec_receive_packet(context.get(), &packet.packet);
        // Both codes are normal ends of a pass, not failures.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return ReturnCode::OK;
        }
        if (received < 0) {
            poco_error_f1(log, "error while getting packets from the encoder. averror=%s", avErrorText(received));
            return ReturnCode::E_IO;
        }
        packet.timeBase = context->time_base;
        // This value stands when no sink is attached: a strict pass then fails, while a drain
        // drops the packet and goes on.
        ReturnCode delivered = ReturnCode::E_BADSTATE;
        if (PacketSourceImpl::sink) {
            delivered = PacketSourceImpl::sink->writePacket(packet);
        }
        // The packet is a member used for every receive. Payload and metadata are cleared after a
        // refused delivery too, so nothing carries over to the next one.
        av_packet_unref(&packet.packet);
        packet.metadata.clear();
        if (strictDelivery && !(delivered == ReturnCode::OK)) {
            poco_error_f1(log, "failed delivery of the packet. error=%s", delivered.text);
            return delivered;
        }
    }
}

void AudioEncoderImpl::drain() {
    if (!fifo) {
        return;
    }
    for (;;) {
        // The last block may be short: 352 samples left with a frameSize of 1024 go out as a block
        // of 352.
        const int fill = av_audio_fifo_size(fifo.get());
        if (fill == 0) {
            break;
        }
        // Failures are logged where they happen; they end the drain.
        if (!(encodeBlock(std::min(frameSize, fill), false) == ReturnCode::OK)) {
            return;
        }
    }
    // A null frame makes the codec hand out what it still holds, and the receive pass then runs to
    // AVERROR_EOF.
    if (encode(nullptr, false) == ReturnCode::OK) {
        poco_information(log, "encoder is now drained.");
    }
}

void AudioEncoderImpl::flush() {}

AudioEncoder::AudioEncoder(CodecId codec, const FrameFormat& input, bool globalHeader,
                           const std::map<std::string, std::string>& options)
    : ObjectBase("encoder"),
      impl(std::make_unique<AudioEncoderImpl>(*this, codec, input, globalHeader, options)) {
    setFrameSinkImpl(impl.get());
    setPacketSourceImpl(impl.get());
}

// Defined here because unique_ptr needs the complete AudioEncoderImpl to delete it; the header
// only declares that class.
AudioEncoder::~AudioEncoder() = default;

Rational AudioEncoder::getTimebase() const {
    const AVRational timeBase = impl->getCodecContext()->time_base;
    return Rational(timeBase.num, timeBase.den);
}

int AudioEncoder::getFrameSize() const {
    return impl->getFrameSize();
}

void AudioEncoder::forceFrameSize(int samples) {
    impl->forceFrameSize(samples);
}

AudioEncoderImpl* AudioEncoder::getImpl() const {
    return impl.get();
}

} // namespace vela
