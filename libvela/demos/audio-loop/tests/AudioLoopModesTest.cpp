// ctest-labels: program
// ctest-timeout: 300
// The loop's modes on paced devices: recovery after a capture stall, an
// underrun while settling, the CSV report and the stats' JSON form.
#include "LoopPeer.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <thread>

namespace vela::test {
namespace {

using namespace std::chrono_literals;

// `json` with every number written as N: its shape, keys and order.
std::string numbersAsN(const std::string& json) {
    std::string shape;
    for (std::size_t i = 0; i < json.size();) {
        const bool sign =
            json[i] == '-' && i + 1 < json.size() && std::isdigit(static_cast<unsigned char>(json[i + 1]));
        if (sign || std::isdigit(static_cast<unsigned char>(json[i]))) {
            i += sign ? 1 : 0;
            while (i < json.size() && std::isdigit(static_cast<unsigned char>(json[i]))) {
                ++i;
            }
            shape += 'N';
        } else {
            shape += json[i++];
        }
    }
    return shape;
}

class AudioLoopModes : public ::testing::Test {
protected:
    void SetUp() override {
        rig.addPacedDevice("cap", {{"source", "sine"}, {"control", rig.dir().file("cap.control")}});
        rig.addPacedDevice("play", {{"control", rig.dir().file("play.control")}});
        // 170 ms in the playback device: a loaded machine may hold the loop's
        // thread off for longer than a short buffer lasts.
        loop = startLoop(
            rig, "play",
            {"--buffer-size", "8192", "--period-size", "1024", "--comp-interval", "500", "--csv-file", csvPath()});
    }

    std::string log() const { return readTextFile(rig.dir().file("loop.log")); }
    std::string csvPath() const { return rig.dir().file("loop.csv"); }
    std::vector<std::string> csvLines() const {
        std::ifstream in(csvPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    AlsaTestRig rig;
    std::unique_ptr<PeerProcess> loop;
};

TEST_F(AudioLoopModes, CaptureStallRecoversWithinThirtyRuns) {
    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap")).status, 200);
    // Recovery takes rounds of five runs whose compensation agrees: a machine
    // so busy that the capture overruns, or the playback underruns past the
    // stall's own, keeps the rounds apart for a minute (seen beside a busy
    // loop per core). Such an attempt says nothing of the loop: it is
    // stalled again, three times at most; a loop that does not recover from
    // an undisturbed stall fails. A recovered loop holds for 3 s without an
    // underrun; one that a busy machine held off past its buffer there (seen
    // once) is stalled again too, and a loop that never holds fails.
    bool held = false;
    for (int attempt = 0; attempt < 3 && !held; ++attempt) {
        ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 1; }, 60s)) << log();
        const std::size_t underrunsBefore = countOf(log(), "Underrun ");
        const std::size_t overrunsBefore = countOf(log(), "overrun detected");
        const std::size_t recoveriesBefore = countOf(log(), "recovery complete.");
        // Longer than the FIFO and the playback buffer together.
        rig.sendPacedControl(rig.dir().file("cap.control"), "stall 300");
        ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 2; }, 5s)) << log();
        EXPECT_GT(countOf(log(), "Underrun "), underrunsBefore);
        const bool recovered = eventually([&] { return countOf(log(), "recovery complete.") > recoveriesBefore; }, 60s);
        const bool disturbed =
            countOf(log(), "overrun detected") > overrunsBefore || countOf(log(), "Underrun ") > underrunsBefore + 2;
        if (!recovered && disturbed) {
            std::printf("attempt %d not judged: the machine disturbed the loop\n", attempt);
            continue;
        }
        ASSERT_TRUE(recovered) << log();
        EXPECT_EQ(loopMode(loop->port()), 1);
        const std::size_t underrunsAfter = countOf(log(), "Underrun ");
        std::this_thread::sleep_for(3s);
        held = countOf(log(), "Underrun ") == underrunsAfter && loopMode(loop->port()) == 1;
        if (!held) {
            std::printf("attempt %d: an underrun after the recovery\n", attempt);
        }
    }
    EXPECT_TRUE(held) << log();
}

TEST_F(AudioLoopModes, UnderrunWhileSettlingChangesNoMode) {
    // A target far above what the first runs see keeps the loop settling.
    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap", 8192)).status, 200);
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 0; }, 5s));
    rig.sendPacedControl(rig.dir().file("play.control"), "xrun");
    ASSERT_TRUE(eventually([&] { return log().find("Underrun ") != std::string::npos; }, 5s)) << log();
    EXPECT_EQ(loopMode(loop->port()), 0);
}

TEST_F(AudioLoopModes, CsvHasOneRowPerRunOnlyWhileLooping) {
    std::this_thread::sleep_for(1200ms); // two runs while silent
    ASSERT_EQ(csvLines(),
              std::vector<std::string>{"TIME(ms),FIFO_LEVEL(frames),LEVEL_MIN,LEVEL_MAX,XRUNS_IN,XRUNS_OUT,"
                                       "RESAMPLER_DELAY,SAMPLES_IN,SAMPLES_OUT,COMP,FIRST_XRUN,T_LV_MIN,T_LV_MAX"});
    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap")).status, 200);
    ASSERT_TRUE(eventually([&] { return csvLines().size() >= 5; }, 5s));
    const std::string body = httpCall(loop->port(), "GET", "/api/v1/stats").body;
    EXPECT_EQ(numbersAsN(body), R"({"loopMode":N,"mode":"LOOP","stats":{"level":N,"levelMax":N,"levelMin":N,)"
                                R"("samplesIn":N,"samplesOut":N,"totalComp":N,"x-resamplerDelay":N,)"
                                R"("xrunsIn":N,"xrunsOut":N}})")
        << body;

    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", R"({"mode":"SILENCE"})").status, 200);
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == -1; }, 2s));
    const auto lines = csvLines();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(csvLines().size(), lines.size()) << "rows while silent";
    // About one row per 500 ms run; every row has 13 fields.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 12) << lines[i];
    }
}

TEST_F(AudioLoopModes, NegativeTotalCompensationShowsAsTwosComplement) {
    // A target below one capture period: every run removes frames.
    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap", 32)).status, 200);
    const std::string key = R"("totalComp":)";
    std::string body;
    std::uint64_t shown = 0;
    ASSERT_TRUE(eventually(
        [&] {
            body = httpCall(loop->port(), "GET", "/api/v1/stats").body;
            const auto at = body.find(key);
            shown = at == std::string::npos ? 0 : std::stoull(body.substr(at + key.size()));
            return shown != 0;
        },
        5s))
        << body;
    EXPECT_GT(shown, static_cast<std::uint64_t>(INT64_MAX)) << body;
    EXPECT_GT(static_cast<std::int64_t>(shown), -100000) << body; // a few runs of a few dozen frames
}

} // namespace
} // namespace vela::test
