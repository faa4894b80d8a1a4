// ctest-labels: program
// ctest-timeout: 180
// ctest-long: AudioLoopDevice.EachOfManyRequestsForTheDeviceInUseSettles
// The capture device as the loop meets it: still held by the chain a new
// request replaces, unplugged, and back again.
#include "LoopPeer.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "Sanitizers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace vela::test {
namespace {

using namespace std::chrono_literals;

/// User plus system CPU time of process `pid`, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2)); // the name may hold blanks
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15; ++i) {
        fields >> field;
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Percent of one core that each of `pids` uses over the same `span`.
std::vector<double> cpuPercentOver(const std::vector<pid_t>& pids, std::chrono::seconds span) {
    std::vector<double> before;
    for (const pid_t pid : pids) {
        before.push_back(cpuSeconds(pid));
    }
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
    std::vector<double> percent;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        percent.push_back(100.0 * (cpuSeconds(pids[i]) - before[i]) / took.count());
    }
    return percent;
}

long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

class AudioLoopDevice : public ::testing::Test {
protected:
    void SetUp() override {
        rig.addPacedDevice("cap", {{"source", "sine"}, {"control", rig.dir().file("cap.control")}});
        rig.addPacedDevice("play", {{"outfile", rig.dir().file("play.raw")}});
        rig.addPacedDevice("quiet", {{"outfile", rig.dir().file("quiet.raw")}});
        loop = startLoop(rig, "play", loopOptions);
    }

    // 170 ms of device buffer, as the modes' tests have: a loaded machine
    // held the loop off past 43 ms, and no test here is about the buffer.
    const std::vector<std::string> loopOptions = {"--buffer-size",   "8192", "--period-size", "1024",
                                                  "--comp-interval", "500"};

    std::string log() const { return readTextFile(rig.dir().file("loop.log")); }

    void eachRequestForTheDeviceInUseSettles(std::size_t requests);

    AlsaTestRig rig;
    std::unique_ptr<PeerProcess> loop;
};

// From the second request on, the chain being replaced still holds the device.
void AudioLoopDevice::eachRequestForTheDeviceInUseSettles(std::size_t requests) {
    for (std::size_t request = 1; request <= requests; ++request) {
        SCOPED_TRACE(request);
        ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap")).status, 200);
        ASSERT_TRUE(eventually([&] { return countOf(log(), "request fulfilled") == request; }, 5s)) << log();
        ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 1; }, 30s)) << log();
    }
    EXPECT_EQ(countOf(log(), "unavailable"), 0u) << log();
}

TEST_F(AudioLoopDevice, EachRequestForTheDeviceInUseSettles) {
    eachRequestForTheDeviceInUseSettles(3);
}

TEST_F(AudioLoopDevice, EachOfManyRequestsForTheDeviceInUseSettles) {
    eachRequestForTheDeviceInUseSettles(5);
}

// CPU an outage may cost above silence: half again what silence costs, and
// these points of a core. A busy machine makes every wake-up and the
// once-a-second reopen (configuration parse, plugin load) dearer alike: 1.6 %
// silent and 2.8 % unplugged on an idle machine, 4.8 % and 7.0 % on a loaded
// one. So both are measured over the same seconds, a second loop with no input
// beside the unplugged one: measured one after the other, a machine busier in
// the second span put the unplugged loop over the bound. Instrumented, the
// reopen costs several points; a loop that spins costs a whole core either way.
constexpr double kOutageCpuPoints = kSanitized ? 10.0 : 1.0;

TEST_F(AudioLoopDevice, UnpluggedCaptureCostsLittlePlaysSilenceAndComesBack) {
    const auto silentLoop = startLoop(rig, "quiet", loopOptions, "silent");
    ASSERT_EQ(httpCall(loop->port(), "PUT", "/api/v1/input/config", loopRequest("cap")).status, 200);
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 1; }, 30s)) << log();

    rig.sendPacedControl(rig.dir().file("cap.control"), "unplug");
    ASSERT_TRUE(eventually([&] { return log().find("capture device 'cap' unavailable: ") != std::string::npos; }, 5s))
        << log();
    std::this_thread::sleep_for(200ms); // what the sink held before is played
    const long from = fileSize(rig.dir().file("play.raw"));
    const std::vector<double> cpu = cpuPercentOver({loop->pid(), silentLoop->pid()}, 10s);
    const long to = fileSize(rig.dir().file("play.raw"));
    const double unpluggedCpu = cpu[0];
    const double silentCpu = cpu[1];
    EXPECT_LE(unpluggedCpu, silentCpu * 1.5 + kOutageCpuPoints) << "silent: " << silentCpu;
    EXPECT_EQ(countOf(log(), "unavailable"), 1u) << log();
    // Silence at the device's pace: ten seconds of frames, all zero (give or
    // take the fifth of a second a busy machine may hold the loop off at
    // either end; a loop that stops feeding the device loses seconds).
    EXPECT_NEAR((to - from) / 4.0, 10 * 48000, 48000 * 0.2);
    const auto played = readRawS16(rig.dir().file("play.raw"));
    ASSERT_GE(played.size() * 2, static_cast<std::size_t>(to));
    for (long i = from / 2; i < to / 2; ++i) {
        ASSERT_EQ(played[static_cast<std::size_t>(i)], 0) << "sample " << i;
    }

    rig.sendPacedControl(rig.dir().file("cap.control"), "replug");
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 1; }, 30s)) << log();
    EXPECT_NE(log().find("capture device 'cap' is back"), std::string::npos);
}

} // namespace
} // namespace vela::test
