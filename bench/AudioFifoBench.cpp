// Throughput of an AudioFifo: one writer pushes 1024-sample S16 stereo frames
// at 48 kHz as fast as it can; the dispatcher sends 1000-sample frames into a
// sink that only counts them. The reference moves the same samples through a
// bare FFmpeg audio FIFO on one thread (1024 in, 1000 out), without locks,
// threads or frames. Figures are multiples of real time (higher is better).

#include "FrameFormat.h"
#include "audio/AudioFifo.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "audio/FrameSinkAdapter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
}

namespace {

double run(unsigned capacity, std::int64_t totalSamples) {
    const vela::FrameFormat format(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
    std::atomic<std::int64_t> received{0};
    auto sink = std::make_shared<vela::FrameSinkAdapter>([&](vela::AudioFrame& frame) {
        received += frame.frame->nb_samples;
        return vela::ReturnCode::OK;
    });
    auto fifo = std::make_shared<vela::AudioFifo>(format, capacity);
    fifo->setFrameSink(sink);
    fifo->setSilenceFeedMode(vela::SilenceFeedMode::WAIT_FOR_DATA);
    fifo->startDispatcher();

    vela::AudioFrame frame;
    frame.frame->nb_samples = 1024;
    frame.frame->format = format.avSampleFormat();
    frame.frame->sample_rate = 48000;
    vela::compat::setFrameLayout(frame.frame, format.avChannelLayout(), 2);
    av_frame_get_buffer(frame.frame, 0);

    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t written = 0; written < totalSamples; written += 1024) {
        if (!fifo->writeFrame(frame).ok) {
            throw std::runtime_error("the FIFO refused a frame");
        }
    }
    while (received < totalSamples) {
        std::this_thread::yield();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(totalSamples) / 48000.0 / elapsed.count();
}

double reference(unsigned capacity, std::int64_t totalSamples) {
    AVAudioFifo* store = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, 2, static_cast<int>(capacity));
    std::vector<std::int16_t> in(2 * 1024);
    std::vector<std::int16_t> out(2 * 1000);
    void* inData[] = {in.data()};
    void* outData[] = {out.data()};
    const auto start = std::chrono::steady_clock::now();
    std::int64_t read = 0;
    for (std::int64_t written = 0; written < totalSamples; written += 1024) {
        av_audio_fifo_write(store, inData, 1024);
        while (av_audio_fifo_size(store) >= 1000) {
            read += av_audio_fifo_read(store, outData, 1000);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    av_audio_fifo_free(store);
    return static_cast<double>(read) / 48000.0 / elapsed.count();
}

void report(const char* name, unsigned capacity, std::int64_t total) {
    const double ours = run(capacity, total);
    const double ref = reference(capacity, total);
    std::printf("RESULT %s ours=%.0f ref=%.0f ratio=%.3f\n", name, ours, ref, ours / ref);
}

} // namespace

int main() {
    const std::int64_t total = 48000LL * 600; // 10 minutes of audio
    report("audio_fifo_capacity_48000", 48000, total);
    report("audio_fifo_capacity_4800_blocking", 4800, total);
    return 0;
}
