/*
 * Splits stereo audio into two mono streams with an FFmpeg filter graph. The constructor builds
 * the graph: a buffer source feeds channelsplit, and both of its outputs run through a format
 * filter into a buffer sink that a ChannelsOut refers to. writeFrame pushes a frame into the
 * source, then serve pulls what the buffer sinks have ready and hands it to the sink attached for
 * that channel. The labels in the graph description tie a ChannelId to its output. The graph owns
 * the filter contexts, and everything else holds them as raw pointers.
 */
#include "audio/ChannelsSplit.h"

#include "Exception.h"
#include "audio/ChannelsSplitImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegUtil.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdio>
#include <new>
#include <vector>

namespace vela {

namespace {

constexpr std::uint64_t kStereoMask = 0x3;
// FFmpeg's mono layout is the front centre bit alone, not one of the two stereo bits 0x1 and 0x2.
constexpr std::uint64_t kMonoMask = 0x4;

} // namespace

ChannelsSplitImpl::ChannelsSplitImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& inputFormat,
                                     const Rational& inputTimeBase)
    : FrameSinkImpl(name, logger),
      FrameSourceImpl(name, logger),
      format(inputFormat),
      timeBase(inputTimeBase) {
    sourceSide = this;
    if (log().information()) {
        poco_information(log(), Poco::format("Initializing with input format: %s", format.toString()));
        poco_information(log(), Poco::format("Time Base is: %d/%d", timeBase.numerator, timeBase.denominator));
    }
    buildGraph();
}

// An empty message logs nothing, so only the exception reports the failure. The outputs go before
// the graph because they point at filter contexts the graph owns.
void ChannelsSplitImpl::fail(const std::string& message, const char* exceptionText) {
    if (!message.empty()) {
        poco_error(log(), message);
    }
    outputs.clear();
    graph.reset();
    throw UnsupportedException(exceptionText);
}

void ChannelsSplitImpl::buildGraph() {
    // The description names the two front channels: defined for stereo only.
    if (format.avChannelLayout() != kStereoMask) {
        // Thrown directly rather than through fail, as neither graph nor outputs exist yet.
        throw UnsupportedException("failed to parse graph");
    }
    graph.reset(avfilter_graph_alloc());
    if (!graph) {
        throw std::bad_alloc();
    }
    char description[256];
    // For stereo this gives "[source]channelsplit=channel_layout=stereo[front_left][front_right]".
    // None of the three labels is connected inside the description, so the parser hands them back
    // as open ends to be linked below.
    std::snprintf(description, sizeof description, "[source]channelsplit=channel_layout=%s[%s][%s]",
                  compat::layoutName(format.avChannelLayout()).c_str(), getChannelName(ChannelId::FRONT_LEFT).c_str(),
                  getChannelName(ChannelId::FRONT_RIGHT).c_str());

    AVFilterInOut* parsedInputs = nullptr;
    AVFilterInOut* parsedOutputs = nullptr;
    int ret = avfilter_graph_parse2(graph.get(), description, &parsedInputs, &parsedOutputs);
    // Wrapped before the result is checked, so the lists are released on every way out, including
    // the throw in fail. channelOutputs below points into the second list, which therefore has to
    // outlive the loop.
    const ffmpeg::FilterInOut openInputs(parsedInputs);
    const ffmpeg::FilterInOut openOutputs(parsedOutputs);
    if (ret < 0 || !openInputs || !openOutputs) {
        fail("", "failed to parse graph");
    }

    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    if (abuffer == nullptr) {
        fail("Could not find the 'abuffer' filter", "could not find 'abuffer' filter");
    }
    char args[512];
    int used =
        std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", timeBase.numerator,
                      timeBase.denominator, format.sampleRate(), av_get_sample_fmt_name(format.avSampleFormat()));
    // Appended at the offset the first call returned. At 48 kHz, S16 and a 1/48000 time base the
    // whole string reads "time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=0x3".
    std::snprintf(args + used, sizeof args - static_cast<size_t>(used), ":channel_layout=0x%llx",
                  static_cast<unsigned long long>(format.avChannelLayout()));
    ret = avfilter_graph_create_filter(&source, abuffer, "src", args, nullptr, graph.get());
    if (ret < 0) {
        fail(Poco::format("Error creating 'abuffer' filter: %s", avErrorText(ret)), "error creating 'abuffer' filter");
    }
    ret = avfilter_link(source, 0, openInputs->filter_ctx, static_cast<unsigned>(openInputs->pad_idx));
    if (ret < 0) {
        fail(Poco::format("error connecting input filters: %s", avErrorText(ret)), "failed to connect input filters");
    }

    // FFmpeg lists the open outputs last label first; the channels go in
    // the description's order, left first.
    std::vector<const AVFilterInOut*> channelOutputs;
    for (const AVFilterInOut* open = openOutputs.get(); open != nullptr; open = open->next) {
        channelOutputs.insert(channelOutputs.begin(), open);
    }
    for (int n = 0; n < static_cast<int>(channelOutputs.size()); ++n) {
        const AVFilterInOut* open = channelOutputs[static_cast<std::size_t>(n)];
        const std::string formatName = Poco::format("format_sink_%d", n);
        // Sample format and rate stay those of the input; only the layout changes. channelsplit
        // labels its outputs as front left and front right, and this filter makes both plain mono.
        std::snprintf(args, sizeof args, "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%llx",
                      av_get_sample_fmt_name(format.avSampleFormat()), format.sampleRate(),
                      static_cast<unsigned long long>(kMonoMask));
        AVFilterContext* formatFilter = nullptr;
        ret = avfilter_graph_create_filter(&formatFilter, avfilter_get_by_name("aformat"), formatName.c_str(), args,
                                           nullptr, graph.get());
        if (ret < 0) {
            fail("Error creating 'aformat' filter", "error creating 'aformat' filter");
        }
        ret = avfilter_link(open->filter_ctx, static_cast<unsigned>(open->pad_idx), formatFilter, 0);
        if (ret < 0) {
            fail(Poco::format("error linking 'aformat' filter: %s", avErrorText(ret)),
                 "error linking 'aformat' filter");
        }
        const std::string sinkName = Poco::format("sink_%d", n);
        AVFilterContext* sinkFilter = nullptr;
        const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
        if (abuffersink != nullptr) {
            // Allocated without initialising, because the option below has to be set before
            // avfilter_init_str runs.
            sinkFilter = avfilter_graph_alloc_filter(graph.get(), abuffersink, sinkName.c_str());
        }
        // A missing filter type and a failed allocation both become an error code here, so the
        // steps below are skipped and one check reports them all.
        ret = sinkFilter == nullptr ? AVERROR_FILTER_NOT_FOUND : 0;
        if (ret >= 0) {
            ret = av_opt_set_int(sinkFilter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
        }
        if (ret >= 0) {
            ret = avfilter_init_str(sinkFilter, nullptr);
        }
        if (ret < 0) {
            fail(Poco::format("error creating 'abuffersink' filter: %s", avErrorText(ret)),
                 "error creating 'abuffersink' filter");
        }
        ret = avfilter_link(formatFilter, 0, sinkFilter, 0);
        if (ret < 0) {
            fail(Poco::format("error linking 'sink' filter: %s", avErrorText(ret)), "error linking 'sink' filter");
        }
        // open->name is the label from the description, "front_left" or "front_right", and
        // setFrameSink and getChannelFormat later look the output up by it.
        outputs.push_back(std::make_unique<ChannelsOut>(FrameSinkImpl::name, &log(), open->name, sinkFilter));
    }

    // Comes last, since it checks the links and negotiates the formats of the complete graph.
    // Frames can pass and the sinks' formats can be read only after it succeeds.
    ret = avfilter_graph_config(graph.get(), nullptr);
    if (ret < 0) {
        fail(Poco::format("error connecting filters: %s", avErrorText(ret)), "failed to connect filters");
    }
}

// EAGAIN means the graph needs more input and is the normal way out, so a call that finds no frame
// returns OK.
ReturnCode ChannelsSplitImpl::serve(ChannelsOut& out, const AudioFrame& input) {
    ReturnCode result = ReturnCode::OK;
    for (;;) {
        const int ret = av_buffersink_get_frame(out.sinkFilter, out.frame.frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return result;
        }
        if (ret < 0) {
            // An earlier refusal by the attached sink takes precedence over the graph's own error.
            return result.ok ? ReturnCode::E_IO : result;
        }
        // out.frame is filled again on the next pass, so its data has to be released even when no
        // sink is attached or the frame is dropped.
        FrameUnref unref{out.frame.frame};
        // The metadata comes from the frame just written, not from the graph.
        out.frame.metadata = input.metadata;
        out.frameCount += out.frame.frame->nb_samples;
        // After a refusal the channel's frames are dropped, so none piles up.
        if (out.sink && result.ok) {
            result = out.sink->writeFrame(out.frame);
        }
    }
}

ReturnCode ChannelsSplitImpl::writeFrame(AudioFrame& frame) {
    if (frame.frame == nullptr) {
        return ReturnCode::E_BADVAL;
    }
    // This call leaves the caller's frame intact by taking its own reference or copy, so the
    // metadata and the frame remain usable afterwards.
    const int ret = av_buffersrc_write_frame(source, frame.frame);
    if (ret < 0) {
        poco_error(log(), Poco::format("failed to send frame to the filtergraph: %s", avErrorText(ret)));
        return ReturnCode::E_IO;
    }
    // Every channel is served, so one refusing sink starves no other channel.
    ReturnCode first = ReturnCode::OK;
    for (auto& out : outputs) {
        const ReturnCode result = serve(*out, frame);
        // Keeps the first failure in channel order: if left and right both refuse, the caller gets
        // the left one's code.
        if (first.ok && !result.ok) {
            first = result;
        }
    }
    if (!first.ok) {
        poco_error(log(), "error getting filtered frame");
    }
    return first;
}

// Only the sinks below are drained; the graph gets no end-of-stream and can take further frames
// afterwards.
void ChannelsSplitImpl::drainSink(bool propagate) {
    for (auto& out : outputs) {
        out->drainSink(propagate);
    }
}

void ChannelsSplitImpl::flushSink() {
    for (auto& out : outputs) {
        out->flushSink();
    }
}

// Matching goes by name, so ALL ("all") and NONE ("") equal no label and the loop changes nothing.
void ChannelsSplitImpl::setFrameSink(const std::shared_ptr<FrameSink>& newSink, ChannelId channel) {
    for (auto& out : outputs) {
        if (out->channelName == getChannelName(channel)) {
            out->sink = newSink;
        }
    }
}

// Asks the configured buffer sink for what was negotiated instead of deriving it from the input
// format. The values travel through a temporary AVFrame because FrameFormat can be built from one.
FrameFormat ChannelsSplitImpl::getChannelFormat(ChannelId channel) const {
    for (const auto& out : outputs) {
        if (out->channelName != getChannelName(channel)) {
            continue;
        }
        AVChannelLayout layout{};
        av_buffersink_get_ch_layout(out->sinkFilter, &layout);
        // u.mask is meaningful only in native order; otherwise 0 is passed on and the channel
        // count describes the layout. Both values are copied before the layout is released.
        const std::uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
        const int channels = layout.nb_channels;
        av_channel_layout_uninit(&layout);
        const ffmpeg::Frame probe(av_frame_alloc());
        if (!probe) {
            throw std::bad_alloc();
        }
        probe->format = av_buffersink_get_format(out->sinkFilter);
        probe->sample_rate = av_buffersink_get_sample_rate(out->sinkFilter);
        compat::setFrameLayout(probe.get(), mask, channels);
        return FrameFormat(probe.get());
    }
    return FrameFormat();
}

ChannelsSplit::ChannelsSplit(const FrameFormat& format, const Rational& timeBase)
    : ObjectBase("channelsplit"),
      impl(std::make_unique<ChannelsSplitImpl>(getObjectName(), &getLogger(), format, timeBase)) {
    // One object serves as both the sink and the source side; the unique_ptr keeps ownership and
    // the bases receive plain pointers.
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

// Defined here because destroying the unique_ptr needs the complete ChannelsSplitImpl, which the
// public header only declares.
ChannelsSplit::~ChannelsSplit() = default;

void ChannelsSplit::setFrameSink(const std::shared_ptr<FrameSink>& sink, ChannelId channel) {
    impl->setFrameSink(sink, channel);
}

FrameFormat ChannelsSplit::getChannelFormat(ChannelId channel) const {
    return impl->getChannelFormat(channel);
}

} // namespace vela
