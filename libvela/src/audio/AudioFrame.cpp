#include "audio/AudioFrame.h"

#include "audio/ChannelLayoutCompat.h"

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
    AVFrame* copy = nullptr;
    if (source->buf[0] != nullptr || source->data[0] != nullptr) {
        copy = av_frame_clone(source);
    } else if ((copy = av_frame_alloc()) != nullptr) {
        if (av_frame_copy_props(copy, source) < 0) {
            av_frame_free(&copy);
        } else {
            copy->format = source->format;
            copy->nb_samples = source->nb_samples;
            copy->sample_rate = source->sample_rate;
            copy->pts = source->pts;
            compat::setFrameLayout(copy, compat::frameLayoutMask(source), compat::frameChannels(source));
        }
    }
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

} // namespace

AudioFrame::AudioFrame() : frame(av_frame_alloc()) {
    if (frame == nullptr) {
        throw std::bad_alloc();
    }
}

AudioFrame::AudioFrame(const AudioFrame& other) : frame(cloneFrame(other.frame)), metadata(other.metadata) {}

AudioFrame& AudioFrame::operator=(const AudioFrame& other) {
    if (this != &other) {
        *this = AudioFrame(other);
    }
    return *this;
}

AudioFrame::AudioFrame(AudioFrame&& other) noexcept
    : frame(std::exchange(other.frame, nullptr)), metadata(std::move(other.metadata)) {
    other.metadata.clear();
}

AudioFrame& AudioFrame::operator=(AudioFrame&& other) noexcept {
    if (this != &other) {
        av_frame_free(&frame);
        frame = std::exchange(other.frame, nullptr);
        metadata = std::move(other.metadata);
        other.metadata.clear();
    }
    return *this;
}

AudioFrame::~AudioFrame() {
    av_frame_free(&frame);
}

} // namespace vela
