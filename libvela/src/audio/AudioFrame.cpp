/*
 * Manages the life of the AVFrame that an AudioFrame owns through a raw pointer. Copies go through
 * cloneFrame, which shares the sample buffers, and moves hand the pointer over and leave null
 * behind.
 */
#include "audio/AudioFrame.h"

#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegHandles.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <new>
#include <utility>

namespace vela {

namespace {

// av_frame_clone fails for a frame without samples (it would try to allocate
// buffers for it); such a frame copies its description only.
AVFrame* cloneFrame(const AVFrame* source) {
    if (source == nullptr) {
        return nullptr; // the end-of-stream signal copies as itself
    }
    ffmpeg::Frame copy;
    // Either pointer shows that there are samples to reference.
    if (source->buf[0] != nullptr || source->data[0] != nullptr) {
        copy.reset(av_frame_clone(source));
    } else {
        copy.reset(av_frame_alloc());
        if (copy && av_frame_copy_props(copy.get(), source) < 0) {
            copy.reset();
        } else if (copy) {
            // av_frame_copy_props leaves out the format, sample count and channel layout, so they
            // are set by hand.
            copy->format = source->format;
            copy->nb_samples = source->nb_samples;
            copy->sample_rate = source->sample_rate;
            copy->pts = source->pts;
            compat::setFrameLayout(copy.get(), compat::frameLayoutMask(source), compat::frameChannels(source));
        }
    }
    // A failed clone, allocation or property copy ends here, so a null result can only mean a null
    // source.
    if (!copy) {
        throw std::bad_alloc();
    }
    return copy.release();
}

} // namespace

AudioFrame::AudioFrame() : frame(av_frame_alloc()) {
    if (frame == nullptr) {
        throw std::bad_alloc();
    }
}

AudioFrame::AudioFrame(const AudioFrame& other) : frame(cloneFrame(other.frame)), metadata(other.metadata) {}

AudioFrame& AudioFrame::operator=(const AudioFrame& other) {
    // The copy is built first and then moved in, so a bad_alloc leaves this frame unchanged.
    if (this != &other) {
        *this = AudioFrame(other);
    }
    return *this;
}

AudioFrame::AudioFrame(AudioFrame&& other) noexcept
    : frame(std::exchange(other.frame, nullptr)),
      metadata(std::move(other.metadata)) {
    // A moved-from map has unspecified contents; clearing it makes it surely empty.
    other.metadata.clear();
}

AudioFrame& AudioFrame::operator=(AudioFrame&& other) noexcept {
    // Without this check a self-move would free the frame and then keep the dangling pointer.
    if (this != &other) {
        ffmpeg::FrameFree()(frame);
        frame = std::exchange(other.frame, nullptr);
        metadata = std::move(other.metadata);
        other.metadata.clear();
    }
    return *this;
}

AudioFrame::~AudioFrame() {
    ffmpeg::FrameFree()(frame);
}

} // namespace vela
