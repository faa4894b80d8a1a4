#pragma once

#include <cstdint>
#include <string>

namespace vela::test {

/// CLOCK_MONOTONIC in nanoseconds: the clock the paced test PCM runs on.
std::int64_t monotonicNs();

/// Frames a paced test PCM capture yields in `seconds` of the monotonic
/// clock from its start (read in `period`-frame steps), and the frames its
/// skewed clock should have made in the same time.
struct PacedCount {
    double expected = 0;
    std::int64_t counted = 0;
};
PacedCount countPacedCapture(const std::string& device, double ppm, double seconds, unsigned period);

} // namespace vela::test
