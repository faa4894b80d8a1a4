#include "FrameCapture.h"

#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

namespace vela::test {

FrameCapture::FrameCapture()
    : adapter(std::make_shared<FrameSinkAdapter>([this](AudioFrame& frame) { return keep(frame); })) {}

FrameCapture::~FrameCapture() {
    releaseAll();
}

ReturnCode FrameCapture::keep(AudioFrame& audioFrame) {
    const AVFrame* frame = audioFrame.frame;
    CapturedFrame captured{frame->pts, frame->nb_samples, {}, audioFrame.metadata};
    if (frame->format == AV_SAMPLE_FMT_S16 && frame->nb_samples > 0) {
        const auto* data = reinterpret_cast<const std::int16_t*>(frame->data[0]);
        captured.data.assign(data, data + frame->nb_samples * compat::frameChannels(frame));
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (released) {
        return ReturnCode::OK;
    }
    const bool silent = std::all_of(captured.data.begin(), captured.data.end(), [](std::int16_t v) { return v == 0; });
    if (skipSilence && silent) {
        return ReturnCode::OK;
    }
    keptSamples += captured.samples;
    kept.push_back(std::move(captured));
    changed.notify_all();
    if (limit > 0 && kept.size() >= limit) {
        changed.wait(lock, [this] { return released; });
    }
    return ReturnCode::OK;
}

void FrameCapture::setSkipSilence(bool skip) {
    std::lock_guard<std::mutex> lock(mutex);
    skipSilence = skip;
}

void FrameCapture::stopAfter(std::size_t frames) {
    std::lock_guard<std::mutex> lock(mutex);
    limit = frames;
}

void FrameCapture::releaseAll() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    adapter->setHold(false);
}

bool FrameCapture::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return kept.size() >= n; });
}

bool FrameCapture::waitForSamples(std::int64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return keptSamples >= n; });
}

std::vector<CapturedFrame> FrameCapture::frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

std::vector<std::int16_t> FrameCapture::samples() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::int16_t> all;
    for (const auto& frame : kept) {
        all.insert(all.end(), frame.data.begin(), frame.data.end());
    }
    return all;
}

std::int64_t FrameCapture::sampleCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return keptSamples;
}

void FrameCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
    keptSamples = 0;
}

} // namespace vela::test
