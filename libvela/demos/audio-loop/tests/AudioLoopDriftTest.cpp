// ctest-labels: soak
// ctest-timeout: 420
// Four minutes of looping between skewed paced devices per case: the loop
// settles, plays the tone at its level, holds the FIFO at its target and
// learns the clock difference.
#include "LoopPeer.h"

#include "AudioSignal.h"
#include "Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vela::test {
namespace {

using namespace std::chrono_literals;

struct DriftCase {
    const char* name;
    double capturePpm;
    double playbackPpm;
    int compIntervalMs;
    int updateToJudge; // 1-based index of the background update judged
    int settleS;       // until the unmute
    bool holdsBand;    // the level stays within 64 frames of where it must sit
};

// A steady loop learns its background correction every 60 runs.
constexpr std::size_t kRunsPerLearnedCorrection = 60;

// The background corrections the log reports, in samples per second.
std::vector<double> corrections(const std::string& log) {
    static const std::string prefix = "average compensation set to ";
    std::vector<double> values;
    for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        values.push_back(std::strtod(log.c_str() + at + prefix.size(), nullptr));
    }
    return values;
}

std::vector<std::vector<std::string>> csvRows(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) {
            fields.push_back(cell);
        }
        rows.push_back(fields);
    }
    return rows;
}

struct BandExcursions {
    std::size_t rows = 0;       // out of the band
    std::size_t longestRun = 0; // consecutive rows out of the band
};

BandExcursions excursions(const std::vector<int>& levels, int target, int band) {
    BandExcursions out;
    std::size_t run = 0;
    for (const int level : levels) {
        run = std::abs(level - target) > band ? run + 1 : 0;
        out.rows += run > 0;
        out.longestRun = std::max(out.longestRun, run);
    }
    return out;
}

std::string joined(const std::vector<int>& values) {
    std::string text = "levels:";
    for (const int v : values) {
        text += " " + std::to_string(v);
    }
    return text;
}

class AudioLoopDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(AudioLoopDrift, SettlesHoldsTheTargetAndLearnsTheSkew) {
    const DriftCase& c = GetParam();
    AlsaTestRig rig;
    rig.addPacedDevice(
        "cap", {{"source", "sine"}, {"frequency", "997"}, {"level", "0"}, {"ppm", std::to_string(c.capturePpm)}});
    rig.addPacedDevice("play", {{"outfile", rig.dir().file("play.raw")}, {"ppm", std::to_string(c.playbackPpm)}});
    // A sink buffer of 170 ms, like the capture's: the underruns judged are
    // the loop's, not those of a loaded machine that holds a thread off for
    // longer than 42 ms.
    const auto loop = startLoop(rig, "play",
                                {"--buffer-size", "8192", "--period-size", "512", "--comp-interval",
                                 std::to_string(c.compIntervalMs), "--csv-file", rig.dir().file("loop.csv")});
    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap")).status, 200);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 1; }, std::chrono::seconds(c.settleS)))
        << readTextFile(rig.dir().file("loop.log"));
    const std::size_t rowsAtSteady = csvRows(rig.dir().file("loop.csv")).size();

    // The tone after the unmute: 997 Hz by its rising zero crossings over one
    // second, and its peak at the source level less 6 dB (volume 50).
    std::this_thread::sleep_for(2s);
    const auto played = readRawS16(rig.dir().file("play.raw"));
    ASSERT_GT(played.size(), 2u * 48000);
    const std::size_t from = played.size() / 2 - 48000;
    int crossings = 0;
    int peak = 0;
    for (std::size_t i = from + 1; i < from + 48000; ++i) {
        crossings += played[(i - 1) * 2] < 0 && played[i * 2] >= 0;
        peak = std::max(peak, std::abs(static_cast<int>(played[i * 2])));
    }
    EXPECT_NEAR(crossings, 997, 15);
    EXPECT_NEAR(20 * std::log10(peak / 32767.0), -6.0, 0.5);

    const double expected = -(c.capturePpm - c.playbackPpm) * 48000 / 1e6;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(5min - (std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(eventually(
        [&] {
            return corrections(readTextFile(rig.dir().file("loop.log"))).size() >=
                   static_cast<std::size_t>(c.updateToJudge);
        },
        left));
    // A capture overrun means the whole process was held off for longer
    // than both buffers: what follows tells about the machine, not the loop.
    if (countOf(readTextFile(rig.dir().file("loop.log")), "overrun detected.") > 0) {
        GTEST_SKIP() << "the machine held the loop off for over 170 ms";
    }

    const double learned = corrections(readTextFile(rig.dir().file("loop.log")))[c.updateToJudge - 1];
    EXPECT_NEAR(learned, expected, std::max(1.0, std::fabs(expected) * 0.2));

    // Settled, each run corrects a quarter of the level's distance from the
    // target, and from the 60th steady run on the learned correction joins
    // in. Until then the level sits where that quarter makes up for a run's
    // drift, four runs of drift off the target; after it, at the target.
    // A machine that holds a thread off pushes one run's average out of the
    // band, and the loop brings it back within a few runs; a loop that
    // drifts or overcorrects stays out.
    const auto rows = csvRows(rig.dir().file("loop.csv"));
    std::vector<int> beforeLearning; // from ten runs past the unmute to the first learned correction
    std::vector<int> afterLearning;  // from ten runs past it
    for (std::size_t i = rowsAtSteady + 10; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 13u);
        EXPECT_EQ(rows[i][5], "0") << "row " << i;
        const std::size_t run = i - rowsAtSteady;
        const int level = std::stoi(rows[i][1]);
        if (run + 1 < kRunsPerLearnedCorrection) {
            beforeLearning.push_back(level);
        } else if (run >= kRunsPerLearnedCorrection + 10) {
            afterLearning.push_back(level);
        }
    }
    if (c.holdsBand) {
        const int offTarget = static_cast<int>(std::lround(4 * expected * c.compIntervalMs / 1000.0));
        const int centre = 1024 - offTarget;
        const double mean = std::accumulate(beforeLearning.begin(), beforeLearning.end(), 0.0) / beforeLearning.size();
        EXPECT_NEAR(mean, centre, 16) << joined(beforeLearning);
        const BandExcursions before = excursions(beforeLearning, centre, 64);
        EXPECT_LE(before.longestRun, 3u) << joined(beforeLearning);
        EXPECT_LE(before.rows * 20, beforeLearning.size()) << joined(beforeLearning);

        ASSERT_GE(afterLearning.size(), 30u);
        const BandExcursions after = excursions(afterLearning, 1024, 64);
        EXPECT_LE(after.longestRun, 3u) << joined(afterLearning);
        EXPECT_LE(after.rows * 20, afterLearning.size()) << joined(afterLearning);
    }
}

INSTANTIATE_TEST_SUITE_P(Skews, AudioLoopDrift,
                         ::testing::Values(DriftCase{"capture_fast", 200, 0, 1000, 2, 20, true},
                                           DriftCase{"both_skewed", -100, 100, 1000, 2, 20, true},
                                           DriftCase{"same_clock", 0, 0, 1000, 2, 20, true},
                                           // Eight runs in 20 s are too few to settle from empty.
                                           // Until the first background update the level
                                           // sits 4 x 24 frames of drift per run off target.
                                           DriftCase{"long_interval", 200, 0, 2500, 1, 90, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vela::test
