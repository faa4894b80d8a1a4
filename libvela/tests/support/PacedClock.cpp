#include "PacedClock.h"

#include "TestPcm.h"

#include <time.h>

#include <stdexcept>
#include <vector>

namespace vela::test {

namespace {

constexpr std::int64_t kBracketNs = 200000; // 10 frames at 48 kHz
constexpr int kAttempts = 100;

} // namespace

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

PacedCount countPacedCapture(const std::string& device, double ppm, double seconds, unsigned period) {
    TestPcm::Setup setup;
    setup.period = period;
    // A loaded machine may keep the reader away for a second: the device must
    // not overrun meanwhile, or the count loses what it dropped.
    setup.buffer = period * 1024;
    TestPcm pcm(device, setup);
    std::vector<std::int16_t> block(period * 2);
    PacedCount result;
    // Each clock reading is bracketed with the call it belongs to: a reader
    // preempted between the two would misjudge the pace by its delay.
    std::int64_t start = 0;
    for (int attempt = 0;; ++attempt) {
        const std::int64_t before = monotonicNs();
        if (snd_pcm_start(pcm.handle()) < 0) {
            throw std::runtime_error("cannot start " + device);
        }
        const std::int64_t after = monotonicNs();
        start = before + (after - before) / 2;
        if (after - before < kBracketNs || attempt == kAttempts) {
            break;
        }
        snd_pcm_drop(pcm.handle());
        snd_pcm_prepare(pcm.handle());
    }
    const auto deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    while (monotonicNs() < deadline) {
        const auto n = snd_pcm_readi(pcm.handle(), block.data(), period);
        if (n < 0) {
            throw std::runtime_error(std::string("read failed: ") + snd_strerror(static_cast<int>(n)));
        }
        result.counted += n;
    }
    // What is ready but unread counts too, measured at the same moment.
    std::int64_t end = 0;
    snd_pcm_sframes_t ready = 0;
    for (int attempt = 0;; ++attempt) {
        const std::int64_t before = monotonicNs();
        ready = snd_pcm_avail(pcm.handle());
        const std::int64_t after = monotonicNs();
        end = before + (after - before) / 2;
        if (after - before < kBracketNs || attempt == kAttempts) {
            break;
        }
    }
    result.counted += ready;
    result.expected = static_cast<double>(end - start) * 1e-9 * 48000.0 * (1.0 + ppm / 1e6);
    return result;
}

} // namespace vela::test
