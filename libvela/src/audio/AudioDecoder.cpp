/*
 * Turns compressed packets into PCM frames with an FFmpeg decoder and writes them into the
 * attached frame sink. AudioDecoder only wires its AudioDecoderImpl into both base classes; the
 * constructor there finds, configures and opens the codec, or throws. writePacket() feeds one
 * packet and then delivers the frames the decoder has ready, reusing a single output frame.
 * drain() brings out what the decoder still holds at the end of a stream, and flush() discards it.
 */
#include "audio/AudioDecoder.h"

#include "Exception.h"
#include "audio/AudioDecoderImpl.h"
#include "audio/AudioPacket.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"
#include "audio/FrameSink.h"
#include "audio/StreamInfoImpl.h"
#include "QuotedText.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vela {

AudioDecoderImpl::AudioDecoderImpl(const ObjectBase& owner, CodecId codec, const StreamInfoImpl* stream)
    : FrameSourceImpl(owner.getObjectName(), &owner.getLogger()),
      PacketSinkImpl(owner.getObjectName(), &owner.getLogger()),
      log(owner.getLogger()) {
    // A propagating drain continues into our own frame sink.
    sourceSide = this;
    codecId = getAvCodecId(codec);
    decoder = avcodec_find_decoder(codecId);
    if (decoder == nullptr) {
        poco_error(log, "could not find decoder");
        throw UnsupportedException("Unable to find codec");
    }
    codecContext.reset(avcodec_alloc_context3(decoder));
    if (!codecContext) {
        throw UnsupportedException("Unable to allocate audio decoder!");
    }
    // Without a stream, or without parameters in it, the codec opens with FFmpeg's defaults.
    const AVCodecParameters* parameters = stream != nullptr ? stream->getCodecParameters() : nullptr;
    if (parameters != nullptr) {
        // The packets' time base, so that skipped samples keep their timestamps.
        const Rational timeBase = stream->getTimeBase();
        codecContext->pkt_timebase = AVRational{timeBase.numerator, timeBase.denominator};
        // Must precede avcodec_open2, which reads the parameters from the context.
        const int result = avcodec_parameters_to_context(codecContext.get(), parameters);
        if (result < 0) {
            codecContext.reset();
            poco_error_f1(log, "failed to set parameter on decoder. averror=%s", avErrorText(result));
            throw UnsupportedException("Unable to set params on decoder.");
        }
    }
    const int result = avcodec_open2(codecContext.get(), decoder, nullptr);
    if (result < 0) {
        codecContext.reset();
        poco_error_f1(log, "failed to open decoder. averror=%s", avErrorText(result));
        throw UnsupportedException("Unable to open decoder.");
    }
}

AudioDecoderImpl::~AudioDecoderImpl() = default;

// The first frame fixes the format. currentFormat is not updated on a change, so later frames in
// the new format are refused as well, while a return to the first format is accepted again.
bool AudioDecoderImpl::checkFormat() {
    try {
        const FrameFormat format(output.frame);
        if (!formatKnown) {
            currentFormat = format;
            formatKnown = true;
            return true;
        }
        if (format == currentFormat) {
            return true;
        }
        poco_error(log, "frame format changed!");
        if (log.notice()) {
            log.notice(Poco::format("initial format:\n%s", currentFormat.toString()), __FILE__, __LINE__);
            log.notice(Poco::format("new format:\n%s", format.toString()), __FILE__, __LINE__);
        }
    } catch (const Exception& e) {
        // A layout or sample format the library cannot carry (a switch to
        // 5.1, say): refuse the frame like any other change of format.
        poco_error(log, "frame format changed!");
        poco_notice(log, quotedText(e.what()));
    }
    return false;
}

ReturnCode AudioDecoderImpl::deliver() {
    // Counted before the sink is asked, so this total includes frames that had no sink or were
    // refused, unlike the delivered counters in writePacket().
    FrameSourceImpl::frameCount += output.frame->nb_samples;
    if (!FrameSourceImpl::sink) {
        return ReturnCode::OK;
    }
    return FrameSourceImpl::sink->writeFrame(output);
}

namespace {

// A packet the decoder cannot take: damaged data, whatever code the decoder
// chose for it. The end of a drained decoder and a lack of memory are not.
bool isPacketError(int result) {
    return result < 0 && result != AVERROR_EOF && result != AVERROR(EAGAIN) && result != AVERROR(ENOMEM);
}

} // namespace

// One packet may yield no frame, one or several, so receiving goes on until the decoder asks for
// more input.
ReturnCode AudioDecoderImpl::writePacket(AudioPacket& packet) {
    int result = avcodec_send_packet(codecContext.get(), &packet.packet);
    // When skip() returns true, the damaged packet is dropped and reported as OK so that the
    // stream goes on; otherwise the error falls through to E_IO.
    if (isPacketError(result) && invalidData.skip(log, packet.packet.size, avErrorText(result))) {
        return ReturnCode::OK;
    }
    if (result != 0) {
        poco_error_f1(log, "failed to send packet into decoder. averror=%s", avErrorText(result));
        return ReturnCode::E_IO;
    }
    for (;;) {
        result = avcodec_receive_frame(codecContext.get(), output.frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            // Reached with metadata still in the packet when no frame took it. It is kept for the
            // next frame, replacing any kept earlier.
            if (!packet.metadata.empty()) {
                pendingMetadata = packet.metadata;
            }
            return ReturnCode::OK;
        }
        if (isPacketError(result) && invalidData.skip(log, packet.packet.size, avErrorText(result))) {
            return ReturnCode::OK;
        }
        if (result < 0) {
            poco_error_f1(log, "error while getting frames from decoder. averror=%s", avErrorText(result));
            return ReturnCode::E_IO;
        }
        // A decoded frame ends the run of damaged packets, so the tolerance starts afresh.
        invalidData.reset();
        if (!checkFormat()) {
            return ReturnCode::E_BADVAL;
        }
        // Some streams give only a channel count; the default layout for that count is filled in
        // so that the sink receives a frame with a definite layout.
        if (compat::frameLayoutMask(output.frame) == 0) {
            const int channels = compat::frameChannels(output.frame);
            compat::setFrameLayout(output.frame, compat::defaultLayout(channels), channels);
        }
        // The first frame takes the packet's own metadata, and anything older still pending is
        // dropped. If packet A gives no frame and packet B, without metadata, gives two, the first
        // of them carries A's metadata and the second none.
        if (!packet.metadata.empty()) {
            output.metadata = std::move(packet.metadata);
            packet.metadata.clear();
            pendingMetadata.clear();
        } else if (!pendingMetadata.empty()) {
            output.metadata = std::move(pendingMetadata);
            pendingMetadata.clear();
        } else {
            // The output frame is reused, so metadata from the previous frame would otherwise be
            // sent again.
            output.metadata.clear();
        }
        const ReturnCode delivered = deliver();
        if (!delivered.ok) {
            // count() decides whether this failure is logged; the sink's result is returned either
            // way.
            if (deliveryErrors.count(delivered.text)) {
                poco_error_f1(log, "failed to deliver frame: %s", delivered.text);
            }
            return delivered;
        }
        counters.framesDelivered.fetch_add(1);
        counters.samplesDelivered.fetch_add(static_cast<std::uint32_t>(output.frame->nb_samples));
    }
}

void AudioDecoderImpl::drain() {
    // A null packet tells FFmpeg that the input has ended. The decoder then releases its delayed
    // frames and takes no further packets until flush() resets it.
    int result = avcodec_send_packet(codecContext.get(), nullptr);
    if (result != 0) {
        poco_error_f1(log, "failed to send packet into decoder. averror=%s", avErrorText(result));
        return;
    }
    for (;;) {
        result = avcodec_receive_frame(codecContext.get(), output.frame);
        // End of file is the normal finish here: the decoder has handed out everything it held.
        if (result == AVERROR_EOF) {
            return;
        }
        if (result < 0) {
            poco_error_f1(log, "error while getting frames from decoder. averror=%s", avErrorText(result));
            return;
        }
        static_cast<void>(deliver()); // a stopped sink below simply receives nothing
    }
}

void AudioDecoderImpl::flush() {
    // Drops the codec's buffered data and ends a drained state, so packets are accepted again. The
    // format fixed by the first frame stays in force.
    avcodec_flush_buffers(codecContext.get());
}

AudioDecoder::AudioDecoder(const std::shared_ptr<const StreamInfo>& info)
    : ObjectBase("decoder"),
      impl(std::make_unique<AudioDecoderImpl>(*this, info->getCodecId(), info->getImpl())) {
    setPacketSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

AudioDecoder::AudioDecoder(CodecId codec)
    : ObjectBase("decoder"),
      impl(std::make_unique<AudioDecoderImpl>(*this, codec, nullptr)) {
    setPacketSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

AudioDecoder::~AudioDecoder() = default;

const DecoderCounters& AudioDecoder::getCounters() const {
    // The reference points into impl, so it must not be used after the decoder is destroyed.
    return impl->counters;
}

} // namespace vela
