// ctest-labels: threads
// ctest-batch
// The loop core in this process on paced devices: a chain that cannot be
// built, and steady-clock times past 2^31 ms in the CSV.
#include "AudioLoopCore.h"

#include "AlsaTestRig.h"
#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "audio/AlsaSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace vela::loop {
namespace {

using namespace std::chrono_literals;
using vela::test::eventually;

// The core with its main loop on a thread of its own.
class RunningCore {
public:
    RunningCore(int compIntervalMs, Clock clock) {
        vela::initializeAudioLib();
        const FrameFormat format(ChannelLayout::STEREO, SampleFormat::S16I, 48000);
        core = std::make_shared<AudioLoopCore>(std::make_shared<AlsaSink>("play", format, 2048, 512), format,
                                               compIntervalMs, 0.5, std::move(clock));
    }
    ~RunningCore() { stop(); }
    void run() {
        loop = std::thread([this] {
            while (!stopping) {
                core->loopStep();
            }
        });
    }
    void stop() {
        stopping = true;
        if (loop.joinable()) {
            loop.join();
        }
    }

    std::shared_ptr<AudioLoopCore> core;

private:
    std::atomic<bool> stopping{false};
    std::thread loop;
};

InputConfig captureConfig(int sampleRate = 48000) {
    InputConfig config;
    config.device = "cap";
    config.sampleRate = sampleRate;
    config.bufferSize = 2048;
    config.periodSize = 512;
    config.fifoDelay = 1024;
    return config;
}

class AudioLoopCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.addPacedDevice("cap", {{"source", "sine"}, {"ppm", "200"}});
        rig.addPacedDevice("play", {});
    }
    test::AlsaTestRig rig;
    test::LogCapture logs;
};

TEST_F(AudioLoopCoreTest, ChainThatCannotBeBuiltLeavesSilence) {
    RunningCore running(100, steadyMs);
    running.run();
    ASSERT_EQ(running.core->requestLoop(captureConfig()), ReturnCode::OK);
    ASSERT_TRUE(eventually([&] { return running.core->getStats().mode == LoopMode::SETTLING; }, 2s));
    // A rate the frame format refuses throws while the chain is built.
    ASSERT_EQ(running.core->requestLoop(captureConfig(44)), ReturnCode::OK);
    ASSERT_TRUE(eventually([&] { return logs.contains("cannot start loop: "); }, 2s)) << logs.dump();
    EXPECT_EQ(running.core->getStats().mode, LoopMode::SILENT);
    // Still alive: the next good request loops.
    ASSERT_EQ(running.core->requestLoop(captureConfig()), ReturnCode::OK);
    EXPECT_TRUE(eventually([&] { return running.core->getStats().mode == LoopMode::SETTLING; }, 2s));
}

TEST_F(AudioLoopCoreTest, CsvTimesStayRightPastTwoToTheThirtyFirstMs) {
    const std::int64_t offset = (std::int64_t{1} << 31) + 1000 - steadyMs();
    RunningCore running(200, [offset] { return steadyMs() + offset; });
    const std::string csv = rig.dir().file("loop.csv");
    running.core->openCsvReport(csv);
    running.run();
    ASSERT_EQ(running.core->requestLoop(captureConfig()), ReturnCode::OK);
    std::vector<std::vector<long long>> rows;
    ASSERT_TRUE(eventually(
        [&] {
            rows.clear();
            std::ifstream in(csv);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                if (in.eof()) {
                    break; // a row still being written: no newline yet
                }
                std::vector<long long> row;
                std::stringstream cells(line);
                for (std::string cell; std::getline(cells, cell, ',');) {
                    row.push_back(std::stoll(cell)); // throws on "[ERRFMT]"
                }
                rows.push_back(row);
            }
            return rows.size() >= 4;
        },
        5s));
    // From the second row on every level was set in the interval: its time is
    // within the loop's life, as is the row's own.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const long long time = rows[i][0];
        EXPECT_GT(time, 0);
        EXPECT_LT(time, 10000);
        EXPECT_LE(rows[i][12], time) << "T_LV_MAX of row " << i;
        EXPECT_GE(rows[i][12], 0) << "T_LV_MAX of row " << i;
    }
}

} // namespace
} // namespace vela::loop
