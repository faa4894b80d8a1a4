// ctest-batch
#include "AudioSignal.h"
#include "ResidentMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace vela::test {
namespace {

// Checks the suite's own measuring helpers against inputs whose answers are known beforehand. A
// raw file holding one tone per second exercises the band level reading, and an extra thread and a
// filled buffer exercise the process counters.
TEST(AudioSignalTest, BandLevelsFollowTheToneInTheirBandOnly) {
    // 1 s of 440 Hz, then 1 s of 660 Hz, both at a quarter of full scale.
    std::vector<std::int16_t> samples = sineSamples(2, 48000, 440.0, 8192.0, 48000);
    const std::vector<std::int16_t> second = sineSamples(2, 48000, 660.0, 8192.0, 48000, 48000);
    samples.insert(samples.end(), second.begin(), second.end());
    TempDir dir;
    writeRawS16(dir.path("two.raw"), samples);

    const std::vector<double> levels = bandLevelsDb(dir.path("two.raw"), 48000, 2, 400.0, 480.0, 0.25, 0.25);
    // Two seconds in 0.25 s steps give 8 levels: 0 to 3 cover the 440 Hz half, 4 to 7 the 660 Hz
    // half.
    ASSERT_EQ(levels.size(), 8u);
    // RMS of a sine with peak 8192 against 32768: about -15.05 dB.
    const double full = 20.0 * std::log10(8192.0 / std::sqrt(2.0) / 32768.0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 3) {
            EXPECT_NEAR(levels[i], full, 0.25);
        } else if (i > 4 && i < 7) { // the switch and the file's end click across bands
            EXPECT_LT(levels[i], full - 80.0);
        }
    }
}

TEST(ResidentMemoryTest, CountsThreadsAndResidentSize) {
    const int before = threadCount();
    EXPECT_GE(before, 1);
    std::thread extra([&] { EXPECT_EQ(threadCount(), before + 1); });
    extra.join();
    const long residentBefore = currentResidentKiB();
    EXPECT_GT(residentBefore, 0);
    // Filling with ones touches the 64 MiB so the pages become resident; the check allows 4 MiB of
    // slack.
    std::vector<char> touched(64 << 20, 1);
    EXPECT_GE(currentResidentKiB(), residentBefore + (60 << 10));
    EXPECT_EQ(touched[touched.size() / 2], 1);
}

} // namespace
} // namespace vela::test
