// Throughput of the level meter's per-sample walk, per sample format, and of
// the frame replicator's hand-over in both modes. Run by hand:
//   build/bench/FrameStagesBench
#include "FrameFormat.h"
#include "ObjectBase.h"
#include "audio/AudioFrame.h"
#include "audio/FrameReplicator.h"
#include "audio/FrameSinkImpl.h"
#include "audio/LevelMeter.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// Format, rate, layout and sample count must be set before av_frame_get_buffer(), which works out
// the buffer sizes from them.
vela::AudioFrame makeFrame(const vela::FrameFormat& format, int samples) {
    vela::AudioFrame frame;
    frame.frame->format = format.avSampleFormat();
    frame.frame->sample_rate = format.sampleRate();
    av_channel_layout_default(&frame.frame->ch_layout, format.numChannels());
    frame.frame->nb_samples = samples;
    av_frame_get_buffer(frame.frame, 0);
    // Planar audio has one plane per channel, packed audio a single one. linesize[0] is the byte
    // size of each plane, so the fill goes byte by byte whatever the sample type. i * 37 wraps at
    // 256: byte 7 becomes 259 - 256 = 3.
    for (int p = 0; p < (format.isPlanar() ? format.numChannels() : 1); ++p) {
        for (int i = 0; i < frame.frame->linesize[0]; ++i)
            frame.frame->extended_data[p][i] = static_cast<std::uint8_t>(i * 37);
    }
    return frame;
}

class NullSink : public vela::ObjectBase, public vela::FrameSink {
public:
    // The bases are built before impl, so its initializer can already use their name and logger;
    // the body then hands its address to the sink base.
    NullSink() : ObjectBase("null"), impl(getObjectName(), &getLogger()) { setFrameSinkImpl(&impl); }

private:
    struct Impl : vela::FrameSinkImpl {
        using FrameSinkImpl::FrameSinkImpl;
        vela::ReturnCode writeFrame(vela::AudioFrame&) override { return vela::ReturnCode::OK; }
        void drain() override {}
        void flush() override {}
    } impl;
};

void benchMeter(vela::SampleFormat sampleFormat) {
    const vela::FrameFormat format(vela::ChannelLayout::STEREO, sampleFormat, 48000);
    vela::LevelMeter meter(format, 100);
    auto frame = makeFrame(format, 1024);
    constexpr int kFrames = 20000;
    const auto start = Clock::now();
    // One frame is metered over and over, so allocating and filling it stays out of the timing.
    for (int i = 0; i < kFrames; ++i)
        meter.writeFrame(frame);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Counts both channels: 2 * 1024 * 20000 = 40960000. A second of 48 kHz stereo is 96000
    // samples on this scale, hence the divisor of the real-time factor.
    const double samples = 2.0 * 1024 * kFrames;
    std::printf("LevelMeter %-5s %8.2f Msamples/s  %6.2f ns/sample  (%.0fx real time at 48 kHz stereo)\n",
                vela::getSampleFormatName(sampleFormat).c_str(), samples / seconds / 1e6, seconds / samples * 1e9,
                samples / seconds / 96000.0);
}

void benchReplicator(bool multiThread) {
    const vela::FrameFormat format(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
    vela::FrameReplicator replicator(multiThread);
    replicator.addFrameSink(std::make_shared<NullSink>());
    replicator.addFrameSink(std::make_shared<NullSink>());
    auto frame = makeFrame(format, 1024);
    frame.metadata = {{"title", "Some Artist - Some Title"}};
    constexpr int kFrames = 50000;
    const auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i)
        replicator.writeFrame(frame);
    // Drained before the clock is read, so the time this takes is part of the per-frame figure.
    replicator.drain(true);
    // The figure is per frame for both sinks together: 0.5 s over 50000 frames prints 10 us.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("FrameReplicator %-13s %8.2f us/frame for two sinks\n", multiThread ? "multi-thread" : "single-thread",
                seconds / kFrames * 1e6);
}

} // namespace

int main() {
    for (const auto format : {vela::SampleFormat::S16I, vela::SampleFormat::S16P, vela::SampleFormat::FLTP})
        benchMeter(format);
    benchReplicator(false);
    benchReplicator(true);
    return 0;
}
