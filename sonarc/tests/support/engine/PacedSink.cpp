/*
 * Counts each frame handed over by the adapter's callback, then holds the writer until that audio
 * would have finished playing.
 */
#include "engine/PacedSink.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkAdapter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <thread>

namespace sonarc::test {

namespace {

constexpr int kWhisper = 16;

} // namespace

PacedSink::PacedSink(const vela::FrameFormat& format)
    : format(format),
      adapter(std::make_shared<vela::FrameSinkAdapter>([this](vela::AudioFrame& frame) {
          take(frame);
          return vela::ReturnCode::OK;
      })) {}

PacedSink::~PacedSink() {
    // The callback captures this object, while the shared adapter may outlive it.
    adapter->flush();
}

void PacedSink::take(vela::AudioFrame& frame) {
    const int count = frame.frame->nb_samples;
    if (taken == 0) {
        start = std::chrono::steady_clock::now();
    }
    const auto* data = reinterpret_cast<const std::int16_t*>(frame.frame->data[0]);
    const int values = count * format.numChannels();
    for (int i = 0; i < values; ++i) {
        // One value above the threshold makes the whole frame audible, in either channel.
        if (std::abs(data[i]) > kWhisper) {
            audible += count;
            break;
        }
    }
    taken += count;
    // Measured from the first frame, so late wake-ups do not add up: 1024 samples at 48 kHz end
    // 21333 µs after the start.
    std::this_thread::sleep_until(start + std::chrono::microseconds(taken * 1000000 / format.sampleRate()));
}

} // namespace sonarc::test
