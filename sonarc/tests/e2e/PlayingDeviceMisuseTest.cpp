// ctest-labels: e2e
// ctest-timeout: 300
// A playing device through what its operator and its surroundings do to it:
// a level file that is a folder, a portal that goes away, the stop.
#include "PlayingDevice.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::Mount;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const Mount& kA = sonarc::test::kMountA;
const Mount& kB = sonarc::test::kMountB;
const char* const kLevelFile = "/tmp/sonarc/logging.properties";

/// Seconds of CPU the process has used (user and system).
double cpuSeconds(pid_t pid) {
    const std::string stat = vela::test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return -1;
    }
    // After the name: state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The log lines' times (seconds of the day) of the entries whose text
/// contains `fragment`, in order; an entry's text may go on over the lines
/// after its stamped first line.
std::vector<double> entryTimes(const std::string& log, const std::string& fragment) {
    std::vector<double> times;
    std::istringstream lines(log);
    double stamp = -1;
    bool counted = false;
    for (std::string line; std::getline(lines, line);) {
        int hours = 0;
        int minutes = 0;
        double seconds = 0;
        // "2026/12/13 17:13:59.123456 file.cpp:  12 (D) [api]  text"
        if (line.size() > 27 && line[4] == '/' && line[10] == ' ' &&
            std::sscanf(line.c_str() + 11, "%d:%d:%lf", &hours, &minutes, &seconds) == 3) {
            stamp = hours * 3600.0 + minutes * 60.0 + seconds;
            counted = false;
        }
        if (!counted && stamp >= 0 && line.find(fragment) != std::string::npos) {
            times.push_back(stamp);
            counted = true;
        }
    }
    return times;
}

class PlayingDeviceMisuseTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~PlayingDeviceMisuseTest() override {
        if (run && !run->process().waitForExit(0ms).ended) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    /// Plays A from the list {A, B}, connected to the portal.
    void startPlaying() {
        feed({kA});
        configure(url(kA));
        writeList({channelJson(kA), channelJson(kB)});
        writeCurrent(channelJson(kA));
        start();
        ASSERT_TRUE(plays(kA, 25s)) << run->describe();
        ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown))
            << portal.log();
    }
    /// The share of a core the program uses over `span`.
    double cpuShare(std::chrono::seconds span) const {
        const pid_t pid = run->process().pid();
        const double before = cpuSeconds(pid);
        const Clock::time_point from = Clock::now();
        std::this_thread::sleep_for(span);
        return (cpuSeconds(pid) - before) / std::chrono::duration<double>(Clock::now() - from).count();
    }
    void setLevels(const std::string& text, const std::string& applied) {
        root.writeFile(kLevelFile, text);
        ASSERT_TRUE(run->waitForLog(applied, 7s * kSlowdown)) << run->describe();
    }
};

// A folder where the level file belongs is passed over with a warning: no
// core spent on it, the sound goes on, a file in its place applies, and the
// stop is not held.
TEST_F(PlayingDeviceMisuseTest, LevelFileMadeAFolderWhilePlaying) {
    startPlaying();
    const double playing = cpuShare(3s);
    std::filesystem::create_directories(root.file(kLevelFile));
    ASSERT_TRUE(run->waitForLog("ignoring " + root.file(kLevelFile) + ": not a regular file", 7s * kSlowdown))
        << run->describe();
    const double withFolder = cpuShare(3s);
    RecordProperty("cpu_percent_playing", static_cast<int>(playing * 100));
    RecordProperty("cpu_percent_with_folder", static_cast<int>(withFolder * 100));
    // Playing costs a few percent of a core of its own; the folder adds nothing.
    EXPECT_LT(withFolder - playing, 0.05);
    EXPECT_GT(levelNow(kA.hz), -25.0) << run->describe();

    std::filesystem::remove(root.file(kLevelFile));
    setLevels("main = DEBUG\n", "setting logger 'main' to level 'DEBUG'...");

    const vela::test::ExitStatus status = stop();
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
}

// Sources that stop at shutdown leave a line or a few, not one per frame.
TEST_F(PlayingDeviceMisuseTest, StopLeavesNoFloodOfDeliveryErrors) {
    startPlaying();
    const vela::test::ExitStatus status = stop();
    ASSERT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    const std::size_t lines = entryTimes(run->log(), "failed to deliver frame").size();
    RecordProperty("delivery_error_lines", static_cast<int>(lines));
    EXPECT_LT(lines, 20u) << run->log();
}

// With the portal gone, a channel report that cannot be sent fails at once:
// the main loop, which sends it, goes on with its second.
TEST_F(PlayingDeviceMisuseTest, ReportToAGonePortalDoesNotHoldTheLoop) {
    startPlaying();
    setLevels("api = DEBUG\n", "setting logger 'api' to level 'DEBUG'...");
    portal.stop();
    ASSERT_TRUE(run->waitForLog("portal appears to be DEAD", 10s * kSlowdown)) << run->describe();

    const int reports = 4;
    for (int i = 0; i < reports; ++i) {
        EXPECT_EQ("200", put(R"({"id":"A"})"));
        std::this_thread::sleep_for(1500ms);
    }
    // Reports pending together go as one: every one sent gets its verdict.
    std::vector<double> sent;
    std::vector<double> failed;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = run->log();
            sent = entryTimes(log, R"("operation":"CHANNEL_CHANGED")");
            failed = entryTimes(log, "failed sending CHANNEL_CHANGED to portal");
            return !sent.empty() && sent.size() == failed.size();
        },
        10s * kSlowdown))
        << run->describe();

    // From the report's send to the tick's verdict on it.
    double longest = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        double took = failed[i] - sent[i];
        if (took < 0) {
            took += 24 * 3600; // Past midnight.
        }
        longest = std::max(longest, took);
    }
    RecordProperty("longest_report_ms", static_cast<int>(longest * 1000));
    EXPECT_LT(longest, 0.1 * kSlowdown) << run->log();
}

} // namespace
