/*
 * Plays audio frames through FFmpeg's "alsa" output device, handing them over uncoded. The
 * constructor only builds a muxer context; the device is opened when the first writeFrame writes
 * the header. A failed write closes the context, and later writes return E_IO until reopenWhenDue
 * has built a new one and written its header. headerPending tells whether a header has been
 * written and so whether a trailer is owed, while samplesWritten supplies the timestamps and runs
 * on across reopens.
 */
#include "audio/AlsaGenericSinkImpl.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace vela {

namespace {

// Timestamps the device sees: microseconds of audio handed over so far.
const AVRational kDeviceTimeBase{1, 1000000};

} // namespace

AlsaGenericSinkImpl::AlsaGenericSinkImpl(const std::string& sinkName, Poco::Logger* sinkLogger,
                                         const std::string& deviceName, const FrameFormat& sinkFormat)
    : AlsaSinkImpl(sinkName, sinkLogger),
      device(deviceName),
      format(sinkFormat) {
    buildContext();
}

// Used by the constructor and by each reopen. The order matters: the query needs stream 0 to
// exist, and the header may be written only once the stream's parameters are set.
void AlsaGenericSinkImpl::buildContext() {
    outputFormat = av_guess_format("alsa", device.c_str(), nullptr);
    if (outputFormat == nullptr) {
        fail("unable to get \"alsa\" output format. is device registered??", "Unable to get alsa output format");
    }
    formatContext.reset(avformat_alloc_context());
    if (!formatContext) {
        fail("unable to allocate format context.", "unable to allocate format context");
    }
    // The context frees its url with FFmpeg's allocator, so it needs a copy of its own.
    formatContext->url = av_strdup(device.c_str());
    formatContext->oformat = outputFormat;
    headerPending = true;

    AVStream* stream = avformat_new_stream(formatContext.get(), nullptr);
    if (stream == nullptr) {
        fail("Failed to add stream to format!!", "huhh cannot allocate stream??");
    }
    const int query = av_write_uncoded_frame_query(formatContext.get(), 0);
    if (query < 0) {
        fail(Poco::format("alsa sink unable to write uncoded frames :( query_res=%d", query),
             "alsa sink does not support writing frames.");
    }
    stream->time_base = kDeviceTimeBase;
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->sample_rate = format.sampleRate();
    switch (format.avSampleFormat()) {
    case AV_SAMPLE_FMT_S16:
        parameters->codec_id = AV_CODEC_ID_PCM_S16LE;
        break;
    case AV_SAMPLE_FMT_S32:
        parameters->codec_id = AV_CODEC_ID_PCM_S32LE;
        break;
    default:
        fail(Poco::format("Unsupported sample format - %d", static_cast<int>(format.avSampleFormat())),
             "Unsupported sample format");
    }
    parameters->format = format.avSampleFormat();
    // The device reads the new layout field; FFmpeg fills the old ones from it.
    av_channel_layout_uninit(&parameters->ch_layout);
    av_channel_layout_from_mask(&parameters->ch_layout, format.avChannelLayout());
}

// A trailer may follow only a written header. After a failed write the context is gone and
// headerPending is true, so nothing is written here.
AlsaGenericSinkImpl::~AlsaGenericSinkImpl() {
    if (formatContext && !headerPending) {
        av_write_trailer(formatContext.get());
    }
}

// Always throws, so callers need no return after it. During a reopen the exception is caught and
// counts as a failed attempt.
void AlsaGenericSinkImpl::fail(const std::string& logText, const std::string& exceptionText) {
    poco_error(*logger, logText);
    throw UnsupportedException(exceptionText);
}

// Returns at once, without waiting for queued samples to play.
void AlsaGenericSinkImpl::drain() {}

void AlsaGenericSinkImpl::flush() {}

ReturnCode AlsaGenericSinkImpl::writeFrame(AudioFrame& frame) {
    if (!fitsFormat(frame, format)) {
        return ReturnCode::E_BADVAL;
    }
    // After a successful reopen the header is already written, so the block below is skipped.
    if (deviceFailed && !reopenWhenDue()) {
        return ReturnCode::E_IO;
    }
    if (headerPending) {
        poco_information(*logger, "Opening ALSA device...");
        formatContext->start_time_realtime = 0;
        const int opened = avformat_write_header(formatContext.get(), nullptr);
        if (opened < 0) {
            poco_error_f1(*logger, "failed to initialize avdevice averror=%d", opened);
            throw InputOutputException("failed to initialize alsa avdevice");
        }
        headerPending = false;
    }
    // The clone lets the timestamps be set without touching the caller's frame.
    AVFrame* copy = av_frame_clone(frame.frame);
    if (copy == nullptr) {
        poco_error(*logger, "failed to write frame: out of memory");
        return ReturnCode::E_IO;
    }
    // The muxer refuses a pts that does not increase (silence frames, a
    // reopened source): stamp the running sample count instead.
    const std::int64_t written = samplesWritten.load();
    const int rate = format.sampleRate();
    copy->pts = av_rescale(written, kDeviceTimeBase.den, rate);
    copy->pkt_dts = copy->pts;
    // The difference of two rounded positions keeps rounding errors from adding up: at 48000 Hz,
    // three frames of 1024 samples last 21333, 21334 and 21333 microseconds, exactly 64000
    // together.
    copy->pkt_duration = av_rescale(written + copy->nb_samples, kDeviceTimeBase.den, rate) - copy->pts;
    // Read before the write, which takes ownership of the clone even when it fails.
    const int nbSamples = copy->nb_samples;
    const int result = av_write_uncoded_frame(formatContext.get(), 0, copy);
    if (result < 0) {
        int leftOut = 0;
        if (writeErrors.count(leftOut)) {
            poco_error_f3(*logger, "failed to write frame. averror=%d - %s (%d more not logged)", result,
                          avErrorText(result), leftOut);
        }
        // The device recovers underruns itself: an error it returns is for good.
        closeForReopen();
        return ReturnCode::E_IO;
    }
    // Only accepted frames count, so the frame after a failed one takes over its timestamp.
    samplesWritten += nbSamples;
    return ReturnCode::OK;
}

// The device is gone for now (unplugged, its sound server away).
void AlsaGenericSinkImpl::closeForReopen() {
    if (!headerPending) {
        av_write_trailer(formatContext.get());
    }
    formatContext.reset();
    // Also keeps the destructor from writing a second trailer.
    headerPending = true;
    deviceFailed = true;
    reopenBackoff.failed();
}

bool AlsaGenericSinkImpl::reopenWhenDue() {
    if (!reopenBackoff.due()) {
        return false;
    }
    int opened = 0;
    try {
        buildContext();
        formatContext->start_time_realtime = 0;
        opened = avformat_write_header(formatContext.get(), nullptr);
    } catch (const Exception&) {
        opened = AVERROR(ENODEV); // logged by buildContext
    }
    if (opened < 0) {
        // Drops the half-built context; headerPending is still true, so no trailer is written for
        // it.
        formatContext.reset();
        reopenBackoff.failed();
        int leftOut = 0;
        if (writeErrors.count(leftOut)) {
            poco_error_f2(*logger, "cannot reopen: failed to initialize avdevice averror=%d (%d more not logged)",
                          opened, leftOut);
        }
        return false;
    }
    headerPending = false;
    deviceFailed = false;
    reopenBackoff.succeeded();
    poco_notice_f1(*logger, "alsa device '%s' reopened", device);
    return true;
}

// Gives -1 for every unit, as no level is read from the device; 0 would look like an empty buffer.
int AlsaGenericSinkImpl::getBufferLevel(int) {
    return -1;
}

int AlsaGenericSinkImpl::getNumXruns() {
    return -1;
}

// Counts samples per channel: one second of stereo at 48000 Hz adds 48000.
std::int64_t AlsaGenericSinkImpl::getSampleCount() {
    return samplesWritten.load();
}

} // namespace vela
