/*
 * Holds the steps that PCM FIFOs need around their sample store: checking input, converting sizes
 * to time units, preparing an output frame, stamping it and sending it to the sink. The functions
 * keep no state of their own; the running position lives in PtsClock and the sample count in the
 * source implementation.
 */
#include "audio/PcmFifoRules.h"

#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSourceImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "QuotedText.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <exception>
#include <string>

namespace vela::pcmfifo {

namespace {

// The null test comes first; a null frame counts as a mismatch, so checkInput can read the frame
// freely after this test.
bool formatMatches(const FrameFormat& format, const AVFrame* frame) {
    return frame != nullptr && frame->format == format.avSampleFormat() &&
           compat::frameLayoutMask(frame) == format.avChannelLayout();
}

std::string describe(const AVFrame* frame) {
    if (frame == nullptr) {
        return "no frame";
    }
    // FrameFormat may throw on the very frame being reported, and the log line must still be
    // written.
    try {
        return FrameFormat(frame).toString();
    } catch (const std::exception& e) {
        return e.what(); // a format the library cannot even describe
    }
}

} // namespace

ReturnCode checkInput(Poco::Logger& log, const FrameFormat& format, const AudioFrame& audioFrame) {
    const AVFrame* frame = audioFrame.frame;
    if (!formatMatches(format, frame)) {
        poco_error(log, Poco::format("input frame format changed!\nconfig:\n%s\n\ninput:\n%s\n", format.toString(),
                                     describe(frame)));
        return ReturnCode::E_BADVAL;
    }
    if (frame->nb_samples > 0 && (frame->extended_data == nullptr || frame->extended_data[0] == nullptr)) {
        // Samples announced without buffers: nothing to copy from.
        poco_error(log, "erro writing frame.");
        return ReturnCode::E_BADVAL;
    }
    return ReturnCode::OK;
}

std::int64_t capacityIn(std::int32_t samples, int unitsPerSecond, int sampleRate) {
    if (unitsPerSecond < 1) {
        return -1;
    }
    // Widened before multiplying: 4800 samples at 1000000 units per second make 4.8e9, too large
    // for 32 bits. With 1000 units and 48000 Hz the result is 100.
    return static_cast<std::int64_t>(unitsPerSecond) * samples / sampleRate;
}

std::int64_t delayIn(AVAudioFifo* store, int unitsPerSecond, int sampleRate) {
    // 1100 samples at 44100 Hz are 24.94 ms and give 25 here, where capacityIn would give 24.
    return av_rescale_rnd(av_audio_fifo_size(store), unitsPerSecond, sampleRate, AV_ROUND_NEAR_INF);
}

bool prepareFrame(AVFrame* frame, const FrameFormat& format, int samples) {
    if (frame->buf[0] != nullptr) {
        // The last frame's buffer, when nothing downstream kept a reference to
        // it and it is of this format and size: no allocation per frame.
        int lineSize = 0;
        // The buffer size is compared with lineSize, the size of one plane: planar formats keep
        // each channel in its own buffer, while packed ones have a single plane for all channels.
        const bool fits =
            frame->format == format.avSampleFormat() && compat::frameChannels(frame) == format.numChannels() &&
            av_samples_get_buffer_size(&lineSize, format.numChannels(), samples, format.avSampleFormat(), 0) >= 0 &&
            frame->buf[0]->size == static_cast<std::size_t>(lineSize) && av_frame_is_writable(frame);
        if (fits) {
            frame->nb_samples = samples;
            return true;
        }
        // This resets the frame's fields as well as its buffers, so all of them are set again
        // below. Format, layout and sample count must be in place before the allocation.
        av_frame_unref(frame);
    }
    frame->nb_samples = samples;
    frame->format = format.avSampleFormat();
    frame->sample_rate = format.sampleRate();
    compat::setFrameLayout(frame, format.avChannelLayout(), format.numChannels());
    return av_frame_get_buffer(frame, 0) >= 0;
}

bool dispatch(Poco::Logger& log, FrameSourceImpl& out, AudioFrame& frame) {
    // Counted before the sink is looked at, so samples without a sink or with a failing one are
    // included.
    out.frameCount += frame.frame->nb_samples;
    if (!out.sink) {
        return false;
    }
    try {
        const ReturnCode written = out.sink->writeFrame(frame);
        // A stopped sink refuses at once and for good; any other failure is a
        // device that may come back.
        return !written.ok && written != ReturnCode::E_BADSTATE;
    } catch (const std::exception& e) {
        poco_error(log, Poco::format("sink %s failed: %s", out.sink->getSinkName(), vela::quotedText(e.what())));
    } catch (...) {
        poco_error(log, Poco::format("sink %s failed", out.sink->getSinkName()));
    }
    return true;
}

void PtsClock::stamp(AVFrame* frame, int samples, int sampleRate, int timeBaseNum, int timeBaseDen) {
    deliveredSamples += samples;
    // Rescaling the total keeps rounding errors from adding up. With 1024-sample frames at 48000
    // Hz and a 1/1000 time base, the pts run 21, 43, 64 and the durations 21, 22, 21.
    const std::int64_t pts =
        av_rescale_q(deliveredSamples, AVRational{1, sampleRate}, AVRational{timeBaseNum, timeBaseDen});
    frame->pts = pts;
    frame->pkt_duration = pts - nextPts;
    nextPts = pts;
}

} // namespace vela::pcmfifo
