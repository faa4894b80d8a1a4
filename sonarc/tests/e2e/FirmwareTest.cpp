// ctest-labels: e2e
// ctest-timeout: 400
// Firmware updates and the diagnostics upload of a running sonarc. The
// portal's host is an nginx front: the websocket goes to the portal
// simulator, "/api/v2/device/log" to the upload receiver, "/fw/" and
// "/slow/" (200 KiB/s) serve images.
#include "DeviceRoot.h"
#include "TestText.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PeerServers.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "UploadReceiver.h"

#include <Poco/SHA2Engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <signal.h>
#include <sstream>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using sonarc::test::UploadReceiver;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

using vela::test::linesOf;

namespace {

// Multiplies the upper bounds of many waits, so that a sanitizer build has time to finish the same
// steps. Lower bounds, such as the one on the reboot's delay, stay unscaled, because a slow build
// can only make those intervals longer.
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const char* const kUpdates = "/mnt/data/updates";
const char* const kDiagnostics = "/usr/local/sbin/collect-diagnostics.sh";
// Shortened through SONARC_TIMINGS: the firmware check's period (an image
// check takes milliseconds here), the reboot's delay and the pause before a
// diagnostics upload.
constexpr auto kCheckPeriod = 2s;
constexpr auto kRebootDelay = 3s;
constexpr auto kUploadDelay = 2s;
// Repeats kCheckPeriod, kRebootDelay and kUploadDelay as text. The tests work out their bounds
// from the constants while sonarc takes its timing from this string, so a change to one needs the
// same change to the other. One test appends a further ",name=value" entry, so the string must not
// end in a comma.
const std::string kShortTimings = "SONARC_TIMINGS=firmware.checkPeriod=2s,reboot.delay=3s,diagnostics.uploadDelay=2s";

// Yields lower-case hex, the form in which installed() lists images, so a digest from makeImage()
// can be compared directly with a line of the update client's log.
std::string sha256(const std::string& data) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The log fragments used here do not overlap themselves.
int occurrences(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

/// sonarc's children as "<pid> <name> <state>", read from /proc.
std::vector<std::string> childrenOf(pid_t parent) {
    std::vector<std::string> children;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    std::error_code error;
    // The kernel lists a child under the thread that started it, so the lists of all threads have
    // to be joined. With the error code, a task directory that cannot be opened yields no entries
    // instead of throwing; a parent that is gone therefore looks like one without children.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream pids(vela::test::readTextFile(task.path().string() + "/children"));
        for (std::string pid; pids >> pid;) {
            const std::string stat = vela::test::readTextFile("/proc/" + pid + "/stat");
            // The name in the stat line may itself hold spaces and parentheses, so it runs from
            // the first '(' to the last ')'. The state letter follows after one space: in "12 (sh)
            // Z 1" the parentheses are at 3 and 6 and the state at 8, which gives "12 sh Z". Text
            // without both marks is skipped.
            const auto open = stat.find('(');
            const auto close = stat.rfind(')');
            if (open != std::string::npos && close != std::string::npos && close + 2 < stat.size()) {
                children.push_back(pid + " " + stat.substr(open + 1, close - open - 1) + " " + stat[close + 2]);
            }
        }
    }
    return children;
}

/// A TZ value that puts local time at 12:20 now (POSIX inverts the sign).
std::string noonZone() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // Minutes to add to UTC to reach 12:20, wrapped into -720 to 719 so that the zone stays within
    // twelve hours. At 20:00 UTC it is 740 - 1200 = -460, giving "TZ=FWT+07:40". At 00:10 UTC it
    // is 730, which wraps to -710 and gives "TZ=FWT+11:50", 12:20 on the day before.
    int offset = (12 * 60 + 20) - (utc.tm_hour * 60 + utc.tm_min);
    offset = ((offset + 720) % 1440 + 1440) % 1440 - 720;
    const int magnitude = std::abs(offset);
    char zone[32];
    // The result includes "TZ=", so it can be passed as it stands as an entry of startDevice()'s
    // environment.
    std::snprintf(zone, sizeof zone, "TZ=FWT%c%02d:%02d", offset >= 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return zone;
}

class FirmwareTest : public ::testing::Test {
protected:
    FirmwareTest() {
        dir.makeDirectory("www");
        bigImage = makeImage("fw-6.3.0.tar", 20 * 1024 * 1024);
        smallImage = makeImage("fw-6.3.1.tar", 1024 * 1024);
        nginx = vela::test::startNginx(dir, certs,
                                       "    location /fw/ { alias @DIR@/www/; }\n"
                                       "    location /slow/ { limit_rate 200k; alias @DIR@/www/; }\n" +
                                           sonarc::test::portalFrontDirectives(receiver.port(), portal.port()));
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url 'ws://127.0.0.1:" +
                                                std::to_string(nginx->port(0)) + "'\n");
        root.installUpdateClient();
        root.installStandIn("/sbin/reboot");
        root.installDiagnostics(true);
    }
    ~FirmwareTest() override {
        // Stops a sonarc that the test left running and requires a normal exit. A test that stops
        // sonarc itself, or expects another status, must reset run first, or this check would run
        // as well.
        if (run) {
            run->process().sendSignal(SIGTERM);
            const vela::test::ExitStatus status = run->waitForExit(30s);
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    // Fills the file with random bytes and returns the digest of what was written, so the two
    // images can be told apart by their digests alone. A failure throws out of the fixture's
    // constructor, so the test body does not run without its images.
    std::string makeImage(const std::string& name, std::size_t size) const {
        const std::string path = dir.file("www/" + name);
        if (vela::test::runProgram({"/usr/bin/head", "-c", std::to_string(size), "/dev/urandom"}, path) != 0) {
            throw std::runtime_error("head -c failed");
        }
        return sha256(vela::test::readTextFile(path));
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + path;
    }
    static std::string firmware(const std::string& version, const std::string& imageUrl) {
        return R"({"firmware":{"version":")" + version + R"(","imageUrl":")" + imageUrl + R"("}})";
    }

    void startDevice(const std::vector<std::string>& environment = {"SONARC_NET_IF=lo", kShortTimings}) {
        // The argument replaces the whole default environment, so a caller with its own list has
        // to repeat SONARC_NET_IF and the timings. An earlier run must already have been stopped
        // and reset.
        run = SonarcRun::withFixture(root, "kx2", environment);
        // An open connection is not enough: the device must also answer a request with status 200,
        // so that the test's first operation does not race with the start. A timeout records a
        // failure but does not end the test, since ADD_FAILURE does not return from the caller.
        const bool answered = eventually(
            [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
            15s * kSlowdown);
        if (!answered) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
    }
    /// The answer's "response" member, and how long it took.
    std::string timedRespond(const std::string& operation, const std::string& data, Clock::duration& took) {
        const Clock::time_point start = Clock::now();
        const std::string answer = portal.respond(operation, data);
        took = Clock::now() - start;
        return answer;
    }
    // Counts over the whole log, so the numbers add up over a test. Tests that start sonarc a
    // second time remove the log file before doing so, to keep the earlier run's lines from
    // matching.
    int logged(const std::string& fragment) const { return occurrences(run->log(), fragment); }
    /// SIGTERM; the device must end with status 0 within `bound`.
    void expectStopWithin(Clock::duration bound) {
        const Clock::time_point start = Clock::now();
        run->process().sendSignal(SIGTERM);
        // Waits longer than the usual bound, so that a late stop still reports its exit status and
        // then fails on the time alone. The reset afterwards keeps the fixture's destructor from
        // stopping the same run again.
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        EXPECT_LT(Clock::now() - start, bound);
        run.reset();
    }
    // One line for each installation, holding the digest of the image. Comparing the whole list
    // with a single digest therefore checks both that the right image went in and that it went in
    // once.
    std::vector<std::string> installed() const { return linesOf(root.readFile("/update-client.log")); }
    std::vector<std::string> updateFiles() const {
        std::vector<std::string> names;
        // The iterator throws if the updates directory does not exist, and its order is
        // unspecified, so callers use the number of entries or an only entry. The paths are those
        // under the test's root, as they appear in sonarc's log.
        for (const auto& entry : std::filesystem::directory_iterator(root.file(kUpdates))) {
            names.push_back(entry.path().string());
        }
        return names;
    }
    int calls(const std::string& line) const {
        const std::vector<std::string> all = root.calls();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

    // Has to stay the first member: certs, portal and receiver are built from its path, and as
    // members are destroyed in reverse order it outlives everything that uses the directory. For
    // the same reason run, the last member, goes before the root and the servers.
    vela::test::TestDirectory dir;
    vela::test::TestCertificates certs{dir.path()};
    PortalSimulator portal{dir.path()};
    UploadReceiver receiver{dir.path()};
    std::unique_ptr<vela::test::PeerProcess> nginx;
    std::string bigImage;
    std::string smallImage;
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(FirmwareTest, AnImageAnnouncedSoonAfterTheStartInstallsAtOnceAndReboots) {
    startDevice();
    Clock::duration took{};
    EXPECT_EQ(R"({"result":"OK"})", timedRespond("SET_FIRMWARE", firmware("6.3.0", url("/fw/fw-6.3.0.tar")), took));
    EXPECT_LT(took, 1s * kSlowdown);
    ASSERT_TRUE(eventually([&] { return installed() == std::vector<std::string>{bigImage}; }, 10s * kSlowdown))
        << run->describe();
    // The wait is shorter than the 3 s of kRebootDelay, so the reboot after an installation has to
    // come without the pause that a REBOOT from the portal gets.
    ASSERT_TRUE(eventually([&] { return calls("exec reboot") == 1; }, 2s)) << run->describe();
    // The stand-in ends at once: it is reaped, not left a zombie.
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> runs = root.runs();
            return !runs.empty() && runs.back() == "/sbin/reboot";
        },
        2s * kSlowdown));
    const pid_t device = run->process().pid();
    EXPECT_TRUE(eventually([&] { return childrenOf(device).empty(); }, 2s * kSlowdown))
        << testing::PrintToString(childrenOf(device));
    const std::vector<std::string> all = root.calls();
    // Only the directory of the image is compared, as the file's name is left open. The call right
    // after the update client must be the reboot, with no other recorded call between them.
    const auto client = std::find_if(all.begin(), all.end(), [&](const std::string& line) {
        return line.find("exec /usr/bin/pervo-update-client -f " + root.file(kUpdates) + "/") == 0;
    });
    ASSERT_NE(all.end(), client);
    EXPECT_EQ("exec reboot", *std::next(client));
    EXPECT_TRUE(updateFiles().empty());
    // The fragment must match the log letter for letter, with its three l's.
    EXPECT_EQ(1, logged("successful installlation: '"));

    // Repeated: nothing logged, nothing downloaded.
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.0", url("/fw/fw-6.3.0.tar"))));
    // The device's own version: logged, nothing downloaded.
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.2.1", url("/fw/fw-6.3.1.tar"))));
    ASSERT_TRUE(run->waitForLog("from '6.3.0' to '6.2.1'", 2s)) << run->log();
    std::this_thread::sleep_for(2s);
    // The two changes are the first announcement and the move to 6.2.1; the repeated 6.3.0 adds
    // none. The sleep before this lasts one check period, so a download begun by the next periodic
    // check would show in the counts too.
    EXPECT_EQ(2, logged("firmware field changed:"));
    EXPECT_EQ(1, logged("downloading '"));
    EXPECT_EQ(1u, installed().size());
}

// Helpers write into the log, never into sonarc's own outputs: with standard
// output a full pipe that nobody reads, a time-zone script that prints is
// answered in its time and the update client that prints installs.
TEST_F(FirmwareTest, HelpersThatPrintAreNotHeldByAFullStandardOutput) {
    const std::string out = root.file("/sonarc.out");
    ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
    // The only reader, which never reads; filled before sonarc starts. What
    // a failure shows never reads it.
    struct Hold {
        // Sonarc has to end while the pipe is still open and full, since closing the only reader
        // would turn its blocked writes into errors. As a local object this also runs when an
        // ASSERT leaves the test early, and before the fixture's destructor, which then finds run
        // empty.
        ~Hold() {
            if (run) {
                run->process().sendSignal(SIGTERM);
                const vela::test::ExitStatus status = run->waitForExit(10s * kSlowdown);
                EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->log();
                run.reset();
            }
            ::close(fd);
        }
        std::unique_ptr<SonarcRun>& run;
        // Opening for both reading and writing lets Linux open the pipe without waiting for a
        // partner. O_NONBLOCK makes the write that finds no room fail, which is what ends the
        // filling loop.
        int fd;
    } hold{run, ::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(hold.fd, 0);
    // Linux writes up to 4096 bytes to a pipe as a whole or not at all, so the loop ends when not
    // even one block fits. With the default capacity of 64 KiB that is after 16 blocks.
    const std::string block(4096, 'x');
    while (::write(hold.fd, block.data(), block.size()) > 0) {
    }
    root.installSlowService("/etc/init.d/timezone-handler", {}, "timezone restarted");
    // Does not go through startDevice(), whose failure message calls run->describe(); this test
    // shows only the log.
    run = SonarcRun::withFixture(root, "kx2", {"SONARC_NET_IF=lo", kShortTimings});
    ASSERT_TRUE(eventually(
        [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
        15s * kSlowdown))
        << run->log();

    Clock::duration took{};
    EXPECT_EQ(R"({"result":"OK"})", timedRespond("SET_PARAMETER", R"({"timezone.config.value":"Zone/A"})", took));
    EXPECT_LT(took, 3s * kSlowdown);
    EXPECT_EQ(1, logged("/etc/init.d/timezone-handler' wrote 'timezone restarted'")) << run->log();

    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.1", url("/fw/fw-6.3.1.tar"))));
    EXPECT_TRUE(eventually([&] { return installed() == std::vector<std::string>{smallImage}; }, 10s * kSlowdown))
        << run->log();
    EXPECT_TRUE(run->waitForLog("/usr/bin/pervo-update-client' wrote 'installing ", 5s)) << run->log();
}

// A stop that cannot wait for an install ends sonarc with status 2; the update
// client, still printing, installs on to its end.
TEST_F(FirmwareTest, AnInstallOutlivesAStopThatCouldNotWaitForIt) {
    // These two files mark the start and the end of the installation. The first receives the pid
    // of the script's parent. The second is written after the script's loop has ended and five
    // further steps of 0.1 s have passed, so about half a second after sonarc is gone.
    const std::string started = root.file("/install.started");
    const std::string finished = root.file("/install.finished");
    // It prints while sonarc runs (at most a minute), then a little more.
    root.writeFile("/usr/bin/pervo-update-client",
                   "#!/bin/sh\n"
                   "echo $PPID > '" +
                       started +
                       "'\n"
                       "i=0; while kill -0 $PPID 2>/dev/null && [ $i -lt 300 ]; do\n"
                       "  echo \"writing $i\"; echo \"checking $i\" >&2; sleep 0.2; i=$((i+1))\n"
                       "done\n"
                       "for i in 1 2 3 4 5; do echo \"verifying $i\"; echo \"verified $i\" >&2; sleep 0.1; done\n"
                       "echo done > '" +
                       finished + "'\n",
                   0755);
    startDevice();
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.1", url("/fw/fw-6.3.1.tar"))));
    ASSERT_TRUE(eventually([&] { return !root.readFile("/install.started").empty(); }, 10s * kSlowdown))
        << run->describe();
    // The script watches its parent with kill -0, so the test holds only if that parent is sonarc
    // itself and not a process in between.
    ASSERT_EQ(std::to_string(run->process().pid()) + "\n", root.readFile("/install.started"));
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(20s * kSlowdown);
    EXPECT_TRUE(status.exitedWith(2)) << status.describe() << "\n" << run->describe();
    EXPECT_EQ(1, logged("held by: 'executor.default: firmware-check'")) << run->log();
    EXPECT_TRUE(run->waitForLog("/usr/bin/pervo-update-client' wrote 'writing 0'", 1s)) << run->log();
    // The missing file shows that the installation was still going on when sonarc had ended; the
    // next check shows that it then ran to its end.
    EXPECT_FALSE(root.exists("/install.finished"));
    EXPECT_TRUE(eventually([&] { return root.readFile("/install.finished") == "done\n"; }, 10s * kSlowdown));
    // Drops the run, whose status was 2, before the fixture's destructor can require 0.
    run.reset();
}

TEST_F(FirmwareTest, OutsideTheWindowsTheImageWaits) {
    // Started before in this boot, at noon local time.
    root.writeFile("/tmp/sonarc/fw_check_done", "");
    // The marker file and the noon zone are both needed: without the marker, an image announced
    // soon after the start installs at once, as the first test shows.
    startDevice({"SONARC_NET_IF=lo", kShortTimings, noonZone()});
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.1", url("/fw/fw-6.3.1.tar"))));
    ASSERT_TRUE(run->waitForLog("download complete", 10s * kSlowdown)) << run->log();
    // Four checks pass the image by.
    std::this_thread::sleep_for(4 * kCheckPeriod);
    EXPECT_TRUE(installed().empty()) << run->log();
    EXPECT_EQ(0, logged("installing update from"));
    // The image is fetched once and stays on disk while it waits, so later checks neither fetch it
    // again nor delete it.
    EXPECT_EQ(1, logged("downloading '"));
    EXPECT_EQ(1u, updateFiles().size());
}

TEST_F(FirmwareTest, FailedDownloadsAndInstallationsAreRetriedAtTheNextCheck) {
    startDevice();
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.1", url("/fw/missing.tar"))));
    ASSERT_TRUE(run->waitForLog("download failed. error='Not Found'", 5s * kSlowdown)) << run->log();
    EXPECT_TRUE(updateFiles().empty());
    EXPECT_TRUE(
        eventually([&] { return logged("download failed. error='Not Found'") == 2; }, (kCheckPeriod + 2s) * kSlowdown))
        << run->log();
    EXPECT_TRUE(updateFiles().empty());

    root.writeFile("/update-client.exit", "1");
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.2", url("/fw/fw-6.3.1.tar"))));
    ASSERT_TRUE(run->waitForLog("failed installation: '", (kCheckPeriod + 5s) * kSlowdown)) << run->log();
    const std::vector<std::string> kept = updateFiles();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(1, logged("failed installation: '" + kept[0] + "'")) << run->log();
    // The same path fails twice while "download complete" is logged once, so the retry uses the
    // file already on disk. A failed download, in contrast, leaves no file and is fetched anew at
    // each check seen here.
    EXPECT_TRUE(eventually([&] { return logged("failed installation: '" + kept[0] + "'") == 2; },
                           (kCheckPeriod + 2s) * kSlowdown))
        << run->log();
    EXPECT_EQ(1, logged("download complete"));
    EXPECT_EQ(0, calls("exec reboot"));
}

TEST_F(FirmwareTest, ASlowDownloadHoldsUpNeitherThePortalNorCommands) {
    startDevice();
    // 20 MiB at 200 KiB/s takes 20480 / 200 = about 102 s, long enough for the reconnection and
    // the reboot below to happen while it runs.
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.0", url("/slow/fw-6.3.0.tar"))));
    ASSERT_TRUE(eventually([&] { return updateFiles().size() == 1; }, 5s * kSlowdown)) << run->log();
    const std::string slowFile = updateFiles()[0];

    // The portal connection's checks and announcements go on.
    ASSERT_TRUE(run->waitForLog("successful ANNOUNCE", 10s * kSlowdown)) << run->log();
    // Taken before the connection is dropped, so that only an ANNOUNCE sent after the reconnection
    // can satisfy the wait below.
    const std::size_t announced = portal.received("ANNOUNCE").size();
    // Refused long enough for the check to see it; the connection retries
    // 30.5 s after a refused attempt.
    portal.post("/drop", R"({"refuseMs":1500})");
    EXPECT_TRUE(run->waitForLog("portal appears to be DEAD", 2s * kSlowdown)) << run->log();
    EXPECT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() > announced; }, 40s * kSlowdown))
        << run->log();
    ASSERT_TRUE(portal.deviceConnected());

    // A REBOOT still launches on time.
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("REBOOT", "null"));
    const Clock::time_point answered = Clock::now();
    ASSERT_TRUE(eventually([&] { return calls("exec reboot") == 1; }, (kRebootDelay + 2s) * kSlowdown)) << run->log();
    const Clock::duration after = Clock::now() - answered;
    // The clock starts when the test has the answer, a little after sonarc began its delay, so
    // slightly less than 3 s may be measured. The lower bound of 2 s allows for that and still
    // rules out an immediate reboot.
    EXPECT_GE(after, kRebootDelay - 1s);
    EXPECT_LE(after, (kRebootDelay + 1s) * kSlowdown);

    // Periodic checks meanwhile found the download running.
    EXPECT_EQ(1, logged("downloading '")) << run->log();
    EXPECT_TRUE(std::filesystem::exists(slowFile)) << "still downloading";

    Clock::duration took{};
    EXPECT_EQ(R"({"result":"OK"})", timedRespond("SET_FIRMWARE", firmware("6.3.1", url("/fw/fw-6.3.1.tar")), took));
    EXPECT_LT(took, 1s * kSlowdown);
    // A newer announcement replaces the running download: its partial file goes and only the new
    // image is installed. The second reboot call below belongs to that installation, the first to
    // the REBOOT operation.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(slowFile); }, 2s * kSlowdown)) << run->log();
    EXPECT_TRUE(eventually([&] { return !installed().empty(); }, 20s * kSlowdown)) << run->log();
    EXPECT_EQ(std::vector<std::string>{smallImage}, installed());
    EXPECT_TRUE(eventually([&] { return calls("exec reboot") == 2; }, 2s));
}

TEST_F(FirmwareTest, StopSignalEndsASlowDownload) {
    startDevice();
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.0", url("/slow/fw-6.3.0.tar"))));
    ASSERT_TRUE(run->waitForLog("downloading '", 5s * kSlowdown)) << run->log();
    std::this_thread::sleep_for(1s);
    const Clock::time_point start = Clock::now();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(30s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    // The whole image would need about 102 s, so a stop within 30 s cannot come from the download
    // finishing by itself.
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_TRUE(installed().empty());
    EXPECT_TRUE(updateFiles().empty());
    run.reset();
}

// SIGTERM cuts a download whose server pauses mid-body or never answers:
// the stop never waits out a step's timeout.
TEST_F(FirmwareTest, StopSignalCutsADownloadThatWaitsOnTheServer) {
    vela::test::TestDirectory peerDir;
    const auto paused = vela::test::startPausingHttpServer(peerDir, dir.file("www/fw-6.3.1.tar"), 64 * 1024, 120);
    const auto silent = vela::test::startFaultyHttpServer(peerDir, "silent");
    const struct {
        const char* name;
        std::uint16_t port;
    } cases[] = {{"body that pauses", paused->port()}, {"no answer", silent->port()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the second case's wait for "downloading '" could be met by a line from the
        // first.
        root.remove("/var/log/sonarc.log");
        startDevice();
        const std::string image = "http://127.0.0.1:" + std::to_string(c.port) + "/fw-6.3.1.tar";
        EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_FIRMWARE", firmware("6.3.1", image)));
        ASSERT_TRUE(run->waitForLog("downloading '", 5s * kSlowdown)) << run->log();
        std::this_thread::sleep_for(1s);
        expectStopWithin(8s * kSlowdown);
        EXPECT_TRUE(installed().empty());
        EXPECT_TRUE(updateFiles().empty());
    }
}

// A portal that takes the archive and never answers: SIGTERM cuts the
// upload; without a stop the upload ends after its step timeout, and the
// next GET_LOGS uploads.
TEST_F(FirmwareTest, AnUploadWhoseAnswerNeverComesIsCutAndBounded) {
    // The test never configures this address. The device has to derive it from the host and port
    // of backend_url, which point at the nginx front.
    const std::string address = url("/api/v2/device/log");
    receiver.holdAnswers(true);
    startDevice();
    ASSERT_TRUE(run->waitForLog("successful ANNOUNCE", 10s * kSlowdown)) << run->log();
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    ASSERT_TRUE(eventually([&] { return receiver.uploads().size() == 1; }, (kUploadDelay + 10s) * kSlowdown))
        << run->log();
    std::this_thread::sleep_for(1s);
    expectStopWithin(8s * kSlowdown);

    root.remove("/var/log/sonarc.log");
    startDevice({"SONARC_NET_IF=lo", kShortTimings + ",diagnostics.uploadStepTimeout=2s"});
    ASSERT_TRUE(run->waitForLog("successful ANNOUNCE", 10s * kSlowdown)) << run->log();
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    // The receiver outlives both runs of sonarc, so its count goes on from the first: this is the
    // second upload, though the first of this run.
    ASSERT_TRUE(eventually([&] { return receiver.uploads().size() == 2; }, (kUploadDelay + 10s) * kSlowdown))
        << run->log();
    EXPECT_TRUE(run->waitForLog("failed uploading diagnostics to '" + address + "'", 5s * kSlowdown)) << run->log();
    receiver.holdAnswers(false);
    // Sent only after the failure was logged. The timed-out upload must have ended for sonarc's
    // own bookkeeping too, or this request would be turned away as already in progress.
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    EXPECT_TRUE(run->waitForLog("diagnostics uploaded to '" + address + "'", (kUploadDelay + 10s) * kSlowdown))
        << run->log();
    EXPECT_EQ(0, logged("diagnostics upload already in progress"));
}

TEST_F(FirmwareTest, GetLogsUploadsTheArchiveToThePortalsHost) {
    startDevice();
    // The upload carries the key the ANNOUNCE answer gave.
    ASSERT_TRUE(run->waitForLog("successful ANNOUNCE", 10s * kSlowdown)) << run->log();
    const std::string address = url("/api/v2/device/log");
    Clock::duration took{};
    EXPECT_EQ(R"({"result":"OK"})", timedRespond("GET_LOGS", "null", took));
    EXPECT_LT(took, 1s * kSlowdown);
    ASSERT_TRUE(eventually([&] { return receiver.uploads().size() == 1; }, 10s * kSlowdown)) << run->log();
    const UploadReceiver::Upload upload = receiver.uploads()[0];
    EXPECT_EQ("PUT", upload.method);
    EXPECT_EQ("/api/v2/device/log", upload.path);
    EXPECT_EQ("application/gzip", upload.headers.at("content-type"));
    EXPECT_EQ("sim-api-key-0001", upload.headers.at("x-sonarc-apikey"));
    // SONARC_NET_IF=lo selects the loopback interface, whose hardware address on Linux is all
    // zeros.
    EXPECT_EQ("00:00:00:00:00:00", upload.headers.at("x-sonarc-macaddress"));
    // Comparing digests keeps a mismatch readable; the archives themselves would fill the output
    // with binary data.
    EXPECT_EQ(sha256(root.readFile("/lastlogs.tar.gz")), sha256(upload.body));
    const double ended = std::stod(root.readFile("/diagnostics.ended"));
    // Both times are seconds since the epoch, so their difference is the pause between the
    // script's end and the upload. An end at 100.0 and an upload at 102.3 give 2.3, which meets
    // the 2 s of kUploadDelay.
    EXPECT_GE(std::chrono::duration<double>(upload.time.time_since_epoch()).count() - ended,
              std::chrono::duration<double>(kUploadDelay).count());
    EXPECT_TRUE(run->waitForLog("diagnostics uploaded to '" + address + "'", 2s)) << run->log();

    // Two requests close together: one script run, one upload.
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    // Far shorter than the upload's delay of 2 s, so the second request arrives while the first is
    // still being handled.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    ASSERT_TRUE(eventually([&] { return logged("diagnostics uploaded to '") == 2; }, 10s * kSlowdown)) << run->log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(2u, receiver.uploads().size());
    const std::vector<std::string> runs = root.runs();
    EXPECT_EQ(2, std::count(runs.begin(), runs.end(), kDiagnostics));

    // A refused upload, and a script that leaves no archive.
    receiver.answer500(true);
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    EXPECT_TRUE(run->waitForLog("failed uploading diagnostics to '" + address + "'", 10s * kSlowdown)) << run->log();
    receiver.answer500(false);
    root.installDiagnostics(false, 1);
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("GET_LOGS", "null"));
    EXPECT_TRUE(run->waitForLog("failed collecting diagnostics: ", 5s * kSlowdown)) << run->log();
    std::this_thread::sleep_for(1s);
    // The receiver also records the upload it refused: one from the first request, one from the
    // pair and the refused one make three. The script that left no archive adds none.
    EXPECT_EQ(3u, receiver.uploads().size());
}

} // namespace
