#include "PacedClock.h"

#include "TestPcm.h"

#include <time.h>

#include <stdexcept>
#include <vector>

namespace vela::test {

namespace {

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

PacedCount countPacedCapture(const std::string& device, double ppm, double seconds, unsigned period) {
    TestPcm::Setup setup;
    setup.period = period;
    setup.buffer = period * 128; // a loaded machine may keep the reader away for a while
    TestPcm pcm(device, setup);
    std::vector<std::int16_t> block(period * 2);
    PacedCount result;
    const std::int64_t start = monotonicNs();
    if (snd_pcm_start(pcm.handle()) < 0) {
        throw std::runtime_error("cannot start " + device);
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
    const std::int64_t end = monotonicNs();
    result.counted += snd_pcm_avail(pcm.handle());
    result.expected = static_cast<double>(end - start) * 1e-9 * 48000.0 * (1.0 + ppm / 1e6);
    return result;
}

} // namespace vela::test
