// ctest-labels: soak
// ctest-timeout: 150
// A minute of the paced test PCM's capture at either skew.
#include "AlsaTestRig.h"
#include "PacedClock.h"

#include <gtest/gtest.h>

namespace vela::test {
namespace {

class PacedPcmMinute : public ::testing::TestWithParam<double> {};

TEST_P(PacedPcmMinute, CountsItsSkewedFrames) {
    AlsaTestRig rig;
    rig.addPacedDevice("cap", {{"ppm", std::to_string(GetParam())}});
    const PacedCount count = countPacedCapture("cap", GetParam(), 60.0, 64);
    // Against the time it really took: a loaded machine stretches the minute.
    EXPECT_NEAR(static_cast<double>(count.counted), count.expected, 100.0);
    EXPECT_GE(count.expected, 48000 * 60 * (1 + GetParam() / 1e6) - 100);
}

INSTANTIATE_TEST_SUITE_P(Skews, PacedPcmMinute, ::testing::Values(1000.0, -1000.0),
                         [](const auto& info) { return info.param > 0 ? "fast" : "slow"; });

} // namespace
} // namespace vela::test
