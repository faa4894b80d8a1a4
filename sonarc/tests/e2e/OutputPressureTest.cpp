// ctest-labels: e2e
// ctest-timeout: 400
// What sonarc writes outside its player, held by the machine: a standard
// output that nobody reads, a log partition that is full. The player plays,
// answers the portal and stops in time all the same.
#include "IcyStream.h"
#include "TestText.h"
#include "PlayingDevice.h"
#include "SmallTmpfs.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

using vela::test::occurrences;
namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const sonarc::test::Mount kStation{"S", "", 440}; // IcyStream's tone

class OutputPressureTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~OutputPressureTest() override {
        if (stdoutHold >= 0) {
            ::close(stdoutHold);
        }
    }

    /// What a failure shows: never standard output, which may be a pipe.
    std::string what() const { return "--- stderr:\n" + run->standardError() + "--- log:\n" + run->log(); }

    /// The portal gets its answer from the player.
    bool answers() const {
        return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 3000).status == 200;
    }

    /// SIGTERM: the exit, with status 0, within 10 s.
    void stopsInTime() {
        const Clock::time_point signalled = Clock::now();
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(10s * kSlowdown);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << what();
        EXPECT_LT(Clock::now() - signalled, 10s * kSlowdown);
        run.reset();
    }

    int stdoutHold = -1;
    vela::test::TestDirectory stationDir;
};

// Standard output a pipe that nobody reads, filled by a station whose every
// metadata block brings a long new title: titles go on arriving, the portal
// is answered, the sound goes on, and SIGTERM ends sonarc in time.
TEST_F(OutputPressureTest, AnUnreadStandardOutputHoldsNothing) {
    const std::string out = root.file("/sonarc.out");
    ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
    // The only reader, which never reads; it lets sonarc open its end at once.
    stdoutHold = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stdoutHold, 0);
    sonarc::test::IcyStream station(stationDir.path(), "{n} " + std::string(2000, 't'));
    configure(station.url());
    writeCurrent(R"({"id": "S", "name": "Station", "mainUrl": ")" + station.url() + R"(", "fallbackUrl": ""})");
    start();
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown)) << what();

    const auto titles = [&] { return occurrences(run->log(), "Metadata Received from Main: "); };
    const auto pipeFull = [&] {
        int waiting = 0;
        return ::ioctl(stdoutHold, FIONREAD, &waiting) == 0 && waiting > 60000;
    };
    ASSERT_TRUE(eventually(pipeFull, 60s * kSlowdown)) << what();
    const std::size_t atFull = titles();
    ASSERT_TRUE(eventually([&] { return titles() >= atFull + 10; }, 30s * kSlowdown)) << what();
    EXPECT_TRUE(answers()) << portal.log() << what();
    EXPECT_TRUE(plays(kStation, 5s)) << what();
    stopsInTime();
}

// The log folder on a small file system that fills up while sonarc plays:
// the player goes on, without the lines; once there is room again the log
// goes on after one line that counts the lost ones.
TEST_F(OutputPressureTest, AFullLogPartitionCostsLinesOnly) {
    const sonarc::test::SmallTmpfs logDisk(root.file("/var/log"), 2048);
    if (!logDisk.mounted()) {
        GTEST_SKIP() << logDisk.whyNot();
    }
    feed({sonarc::test::kMountA});
    configure(url(sonarc::test::kMountA));
    writeCurrent(channelJson(sonarc::test::kMountA));
    start();
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown)) << what();
    ASSERT_TRUE(plays(sonarc::test::kMountA, 25s)) << what();

    logDisk.fill();
    // Every request writes log lines; none may end the player.
    const Clock::time_point filled = Clock::now();
    while (Clock::now() - filled < 15s) {
        ASSERT_TRUE(answers()) << portal.log() << what();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(plays(sonarc::test::kMountA, 5s)) << what();
    EXPECT_EQ(run->log().find("log lines lost"), std::string::npos);

    logDisk.freeSpace();
    ASSERT_TRUE(answers()) << portal.log() << what();
    EXPECT_TRUE(run->waitForLog(" log lines lost: the log file could not be written", 10s * kSlowdown)) << what();
    stopsInTime();
}

} // namespace
