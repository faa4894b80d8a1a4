/*
 * Builds the shared ends of an FFmpeg filter chain and runs frames through it. The create calls
 * only add filters to the graph; the caller links them and configures the graph before the first
 * call of filter. That call pushes one frame in, then pulls until the graph has nothing more to
 * give, handing each result to the attached sink. Build errors throw through fail, while errors on
 * the frame path come back as return codes.
 */
#include "audio/AudioFilterGraph.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSourceImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdio>
#include <new>

namespace vela {

AudioFilterGraph::AudioFilterGraph(Poco::Logger& logger) : log(logger), graph(avfilter_graph_alloc()) {
    if (!graph) {
        throw std::bad_alloc();
    }
    // Left at 0, the graph starts a thread per core at its first filter, which
    // then idle: frames of a few channels are not worth splitting.
    graph->nb_threads = 1;
}

void AudioFilterGraph::fail(const std::string& message, const std::string& exceptionText) {
    poco_error(log, message);
    // Freeing the graph also frees the filter contexts in it, so both pointers are cleared with it
    // and neither is left dangling.
    graph.reset();
    sourceFilter = nullptr;
    sinkFilter = nullptr;
    throw UnsupportedException(exceptionText);
}

AVFilterContext* AudioFilterGraph::createFilter(const char* filterName, const char* instanceName) {
    const AVFilter* filter = avfilter_get_by_name(filterName);
    // The graph owns the new context, which must still be initialised before it is linked.
    return filter == nullptr ? nullptr : avfilter_graph_alloc_filter(graph.get(), filter, instanceName);
}

void AudioFilterGraph::createSource(const FrameFormat& format) {
    sourceFilter = createFilter("abuffer", "src");
    if (sourceFilter == nullptr) {
        fail("Could not find the 'abuffer' filter", "could not find 'abuffer' filter");
    }
    // These options sit in the filter's private data, which the search flag lets av_opt_set reach.
    // They must be set before avfilter_init_str, which checks them.
    av_opt_set(sourceFilter, "channel_layout", compat::abufferLayoutText(format.avChannelLayout()).c_str(),
               AV_OPT_SEARCH_CHILDREN);
    av_opt_set(sourceFilter, "sample_fmt", av_get_sample_fmt_name(format.avSampleFormat()), AV_OPT_SEARCH_CHILDREN);
    av_opt_set_int(sourceFilter, "sample_rate", format.sampleRate(), AV_OPT_SEARCH_CHILDREN);
    const int ret = avfilter_init_str(sourceFilter, nullptr);
    if (ret < 0) {
        fail(Poco::format("Could not initialize the abuffer filter. averror='%s'", avErrorText(ret)),
             "failed to initialize 'abuffer'");
    }
}

AVFilterContext* AudioFilterGraph::createFormat(const FrameFormat& format) {
    AVFilterContext* formatFilter = createFilter("aformat", "aformat");
    if (formatFilter == nullptr) {
        fail("Could not find the 'aformat' filter.", "could not find 'aformat' filter");
    }
    char formatOptions[1024];
    // For 48000 Hz stereo in signed 16 bit this gives
    // "sample_fmts=s16:sample_rates=48000:channel_layouts=0x3": one choice per property, so the
    // output cannot differ from it.
    std::snprintf(formatOptions, sizeof formatOptions, "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%llx",
                  av_get_sample_fmt_name(format.avSampleFormat()), format.sampleRate(),
                  static_cast<unsigned long long>(format.avChannelLayout()));
    const int ret = avfilter_init_str(formatFilter, formatOptions);
    if (ret < 0) {
        fail(Poco::format("error %d(0x%x) initializing 'aformat' filter withformat: %s", ret,
                          static_cast<unsigned>(ret), format.toString()),
             "error initializing aformat filter");
    }
    return formatFilter;
}

void AudioFilterGraph::createSink() {
    sinkFilter = createFilter("abuffersink", "sink");
    if (sinkFilter == nullptr) {
        fail("Could not find the 'abuffersink' filter.", "Could not find the 'abuffersink' filter.");
    }
    avfilter_init_str(sinkFilter, nullptr);
}

ReturnCode AudioFilterGraph::filter(std::unique_lock<std::mutex>& lock, AudioFrame& input, AudioFrame& output,
                                    FrameSourceImpl& out, const char* pullErrorFormat) {
    if (input.frame == nullptr) {
        return ReturnCode::E_BADVAL;
    }
    // This call takes its own reference, so the input frame stays with the caller.
    int ret = av_buffersrc_write_frame(sourceFilter, input.frame);
    if (ret < 0) {
        poco_error(log, Poco::format("failed to send frame to the filtergraph: %s", avErrorText(ret)));
        return ReturnCode::E_IO;
    }
    for (;;) {
        ret = av_buffersink_get_frame(sinkFilter, output.frame);
        // EAGAIN means the graph needs more input first. It is the normal end of the loop, even
        // when this input gave no output.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return ReturnCode::OK;
        }
        if (ret < 0) {
            if (pullErrorFormat != nullptr) {
                poco_error(log, Poco::format(pullErrorFormat, avErrorText(ret)));
            }
            return ReturnCode::E_IO;
        }
        // The sink's write may block, so it runs unlocked. A failed write returns with the lock
        // still released, and further output stays in the graph for the next call.
        lock.unlock();
        FrameUnref unref{output.frame};
        output.metadata = input.metadata;
        out.frameCount += output.frame->nb_samples;
        if (out.sink) {
            ReturnCode result = out.sink->writeFrame(output);
            if (!result.ok) {
                return result;
            }
        }
        lock.lock();
    }
}

} // namespace vela
