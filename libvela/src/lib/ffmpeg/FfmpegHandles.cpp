/*
 * Supplies the deleters behind the library's smart-pointer aliases for FFmpeg handles, the factory
 * for read-only I/O contexts and the option dictionary's ownership. Several FFmpeg free calls take
 * the address of a pointer and null it; here that is the deleter's by-value parameter, so the
 * owner must not hand out the handle afterwards. The deleter type decides how a format context
 * dies: closed as an input, closed with its file as an output, or just freed.
 */
#include "lib/ffmpeg/FfmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <utility>

namespace vela::ffmpeg {

void InputCloser::operator()(AVFormatContext* context) const noexcept {
    avformat_close_input(&context);
}

void closeOutputIo(AVFormatContext* context) noexcept {
    // Reads oformat unconditionally, so the context must already have its muxer. avio_closep also
    // nulls pb, so a caller may close early and OutputCloser's second pass finds nothing to close.
    if ((context->oformat->flags & AVFMT_NOFILE) == 0) {
        avio_closep(&context->pb);
    }
}

void OutputCloser::operator()(AVFormatContext* context) const noexcept {
    closeOutputIo(context);
    avformat_free_context(context);
}

void FormatContextFree::operator()(AVFormatContext* context) const noexcept {
    avformat_free_context(context);
}

void CodecContextFree::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}

void CodecParametersFree::operator()(AVCodecParameters* parameters) const noexcept {
    avcodec_parameters_free(&parameters);
}

void FilterGraphFree::operator()(AVFilterGraph* graph) const noexcept {
    avfilter_graph_free(&graph);
}

void FilterInOutFree::operator()(AVFilterInOut* list) const noexcept {
    avfilter_inout_free(&list);
}

void SwrFree::operator()(SwrContext* context) const noexcept {
    swr_free(&context);
}

void AudioFifoFree::operator()(AVAudioFifo* fifo) const noexcept {
    av_audio_fifo_free(fifo);
}

void IoContextFree::operator()(AVIOContext* context) const noexcept {
    // avio_context_free leaves the buffer alone. It is taken from the context because FFmpeg may
    // have replaced the one passed in at creation.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

void FrameFree::operator()(AVFrame* frame) const noexcept {
    av_frame_free(&frame);
}

void PacketFree::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}

IoContext makeReader(int size, void* opaque, int (*read)(void* opaque, unsigned char* buffer, int size)) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) {
        return nullptr;
    }
    IoContext reader(avio_alloc_context(buffer, size, 0, opaque, read, nullptr, nullptr));
    // Without a context nobody owns the buffer yet, so it is freed here and the null reader is
    // returned.
    if (!reader) {
        av_free(buffer);
    }
    return reader;
}

Dictionary::~Dictionary() {
    av_dict_free(&entries);
}

Dictionary::Dictionary(Dictionary&& other) noexcept : entries(std::exchange(other.entries, nullptr)) {}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
    // Without this test a self-move would free the entries and lose them.
    if (this != &other) {
        av_dict_free(&entries);
        entries = std::exchange(other.entries, nullptr);
    }
    return *this;
}

void Dictionary::set(const std::string& key, const std::string& value) {
    av_dict_set(&entries, key.c_str(), value.c_str(), 0);
}

} // namespace vela::ffmpeg
