#pragma once

#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/Rational.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <memory>
#include <string>
#include <vector>

struct AVFilterContext;

namespace vela {

/// One channel of a split: its buffer sink in the graph and its attached sink.
class ChannelsOut : public FrameSourceImpl {
public:
    ChannelsOut(const std::string& name, Poco::Logger* logger, std::string channelName, AVFilterContext* sinkFilter)
        : FrameSourceImpl(name, logger),
          channelName(std::move(channelName)),
          sinkFilter(sinkFilter) {}

    const std::string channelName;
    AVFilterContext* const sinkFilter;
    AudioFrame frame; ///< reused for every frame taken from the graph
};

class ChannelsSplitImpl : public FrameSinkImpl, public FrameSourceImpl {
public:
    ChannelsSplitImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& format,
                      const Rational& timeBase);

    void drain() override {}
    void flush() override {}
    ReturnCode writeFrame(AudioFrame& frame) override;
    /// Both reach every channel's sink, in channel order.
    void drainSink(bool propagate) override;
    void flushSink() override;

    void setFrameSink(const std::shared_ptr<FrameSink>& sink, ChannelId channel);
    FrameFormat getChannelFormat(ChannelId channel) const;

    /// In the graph's order: front_left, front_right.
    std::vector<std::unique_ptr<ChannelsOut>> outputs;

private:
    Poco::Logger& log() const { return *FrameSinkImpl::logger; }
    [[noreturn]] void fail(const std::string& message, const char* exceptionText);
    void buildGraph();
    /// Takes every frame the channel's buffer sink holds, writing each below or
    /// dropping it once its sink refused one.
    ReturnCode serve(ChannelsOut& out, const AudioFrame& input);

    const FrameFormat format;
    const Rational timeBase;
    ffmpeg::FilterGraph graph;
    AVFilterContext* source = nullptr;
};

} // namespace vela
