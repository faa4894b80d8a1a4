#pragma once

#include <memory>
#include <string>

struct AVAudioFifo;
struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVFilterGraph;
struct AVFilterInOut;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;

// Owners of the FFmpeg handles the library holds (internal, never installed).
// Each frees its handle with the call that matches how it was made; all are
// move-only and leave the moved-from owner empty.
namespace vela::ffmpeg {

struct InputCloser {
    void operator()(AVFormatContext* context) const noexcept;
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const noexcept;
};
struct FormatContextFree {
    void operator()(AVFormatContext* context) const noexcept;
};
struct CodecContextFree {
    void operator()(AVCodecContext* context) const noexcept;
};
struct CodecParametersFree {
    void operator()(AVCodecParameters* parameters) const noexcept;
};
struct FilterGraphFree {
    void operator()(AVFilterGraph* graph) const noexcept;
};
struct FilterInOutFree {
    void operator()(AVFilterInOut* list) const noexcept;
};
struct SwrFree {
    void operator()(SwrContext* context) const noexcept;
};
struct AudioFifoFree {
    void operator()(AVAudioFifo* fifo) const noexcept;
};
struct IoContextFree {
    void operator()(AVIOContext* context) const noexcept;
};
struct FrameFree {
    void operator()(AVFrame* frame) const noexcept;
};
struct PacketFree {
    void operator()(AVPacket* packet) const noexcept;
};

/// An input opened by avformat_open_input; closing also frees it.
using InputContext = std::unique_ptr<AVFormatContext, InputCloser>;
/// A format context from avformat_alloc_context that was never opened as an
/// input (an output, or one before its open).
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextFree>;
/// An output context: closes its file I/O (when the muxer has one and it is
/// open), then frees it.
using OutputContext = std::unique_ptr<AVFormatContext, OutputCloser>;
/// Closes an output context's file I/O when it is open and the muxer has one.
void closeOutputIo(AVFormatContext* context) noexcept;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using CodecParameters = std::unique_ptr<AVCodecParameters, CodecParametersFree>;
using FilterGraph = std::unique_ptr<AVFilterGraph, FilterGraphFree>;
/// A list of a graph's open inputs or outputs, as parsing leaves it.
using FilterInOut = std::unique_ptr<AVFilterInOut, FilterInOutFree>;
using Resampler = std::unique_ptr<SwrContext, SwrFree>;
using AudioFifo = std::unique_ptr<AVAudioFifo, AudioFifoFree>;
/// A custom I/O context whose buffer came from av_malloc: both are freed.
using IoContext = std::unique_ptr<AVIOContext, IoContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

/// A read-only custom I/O context over a new buffer of `size` bytes that
/// `read` fills; null when out of memory.
IoContext makeReader(int size, void* opaque, int (*read)(void* opaque, unsigned char* buffer, int size));

/// An option dictionary; FFmpeg calls that consume entries take address().
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary();
    Dictionary(Dictionary&& other) noexcept;
    Dictionary& operator=(Dictionary&& other) noexcept;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    /// Adds or replaces an entry.
    void set(const std::string& key, const std::string& value);
    AVDictionary** address() { return &entries; }

private:
    AVDictionary* entries = nullptr;
};

} // namespace vela::ffmpeg
