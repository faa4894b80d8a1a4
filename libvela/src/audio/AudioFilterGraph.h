#pragma once

#include "ReturnCode.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <mutex>
#include <string>

struct AVFilterContext;

namespace Poco {
class Logger;
}

namespace vela {

class AudioFrame;
class FrameFormat;
class FrameSourceImpl;

/// The filter graph of a stage with one buffer source "src" and one buffer
/// sink "sink" (gain, equalizer): the build steps they share and the frame
/// path through it. Every build failure logs, frees the graph and throws
/// UnsupportedException.
class AudioFilterGraph {
public:
    /// Allocates an empty graph; throws std::bad_alloc.
    explicit AudioFilterGraph(Poco::Logger& logger);

    AVFilterGraph* get() const { return graph.get(); }

    [[noreturn]] void fail(const std::string& message, const std::string& exceptionText);
    /// An instance of the named filter; null when FFmpeg lacks the filter.
    AVFilterContext* createFilter(const char* filterName, const char* instanceName);
    /// "src", an abuffer taking frames of `format` (time base 1/sample rate).
    void createSource(const FrameFormat& format);
    /// "aformat", fixing the output to `format`.
    AVFilterContext* createFormat(const FrameFormat& format);
    /// "sink", an abuffersink.
    void createSink();

    AVFilterContext* source() const { return sourceFilter; }
    AVFilterContext* sink() const { return sinkFilter; }

    /// Pushes `input` into the graph and writes every frame the graph gives,
    /// in `output` with the input's metadata, into `out`'s attached sink,
    /// counting its samples. Graph calls run under `lock`, the writes below
    /// with it released. A frame without an FFmpeg frame gives E_BADVAL and
    /// never reaches the graph (a null frame would end its stream). A pull
    /// error gives E_IO, logged with `pullErrorFormat` when it is not null.
    ReturnCode filter(std::unique_lock<std::mutex>& lock, AudioFrame& input, AudioFrame& output, FrameSourceImpl& out,
                      const char* pullErrorFormat);

private:
    Poco::Logger& log;
    ffmpeg::FilterGraph graph;
    AVFilterContext* sourceFilter = nullptr;
    AVFilterContext* sinkFilter = nullptr;
};

} // namespace vela
