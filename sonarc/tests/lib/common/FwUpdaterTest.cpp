// ctest-labels: threads
// ctest-timeout: 300
// The firmware updater on a device root, with its update client stand-in,
// fetching from nginx and misbehaving peers; clocks and free space injected.
#include "common/FwUpdater.h"
#include "TestText.h"
#include "platform/Tavo9Updater.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/SHA2Engine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

using vela::test::linesOf;

namespace {

const std::uint64_t kReserve = 100 * 1024 * 1024;
// A path inside the device root: DeviceRoot methods take it as it stands, while std::filesystem
// calls need root.file(kUpdates).
const char* const kUpdates = "/mnt/data/updates";

std::string sha256(const std::string& data) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

/// nginx with two images, a slow location (200 KiB/s) and a redirect chain
/// longer than a download follows; TLS trusting its CA. Shared by the suite.
struct ImageServer {
    ImageServer() {
        // Paired with uninitializeSSL() in the destructor. The SSL manager gets its client context
        // below, before the first HTTPS download needs it.
        Poco::Net::initializeSSL();
        vela::initializeCoreLib();
        certs = std::make_unique<vela::test::TestCertificates>(dir.path());
        // The updater's HTTPS downloads check the server's certificate against this test CA.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::CLIENT_USE, "", "", certs->caCertificate, Poco::Net::Context::VERIFY_RELAXED);
        // false makes this a handler for the client side; a certificate that does not verify ends
        // the connection instead of being accepted.
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
        dir.makeDirectory("www");
        imageA = makeImage("fw-a.tar", 2 * 1024 * 1024);
        imageB = makeImage("fw-b.tar", 1024 * 1024);
        std::string directives = "    location /slow/ { limit_rate 200k; alias @DIR@/www/; }\n"
                                 "    location = /chain/0 { alias @DIR@/www/fw-b.tar; }\n";
        // Location i redirects to i - 1 and 0 holds the image, so a download from /chain/11 would
        // have to follow eleven redirects.
        for (int i = 1; i <= 11; ++i) {
            directives += "    location = /chain/" + std::to_string(i) + " { return 301 /chain/" +
                          std::to_string(i - 1) + "; }\n";
        }
        nginx = vela::test::startNginx(dir, *certs, directives);
    }
    ~ImageServer() { Poco::Net::uninitializeSSL(); }

    // Random bytes give the two images different digests, so the digest the client logs tells
    // which one was installed.
    std::string makeImage(const std::string& name, std::size_t size) const {
        const std::string path = dir.file("www/" + name);
        if (vela::test::runProgram({"/usr/bin/head", "-c", std::to_string(size), "/dev/urandom"}, path) != 0) {
            throw std::runtime_error("head -c failed");
        }
        return sha256(vela::test::readTextFile(path));
    }
    // Index 0 is the server's plain port, index 1 in secureUrl() its TLS port.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + path;
    }
    std::string secureUrl(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(nginx->port(1)) + path;
    }

    // Declared first to be destroyed last: the server process and the certificates that use this
    // folder go before it.
    vela::test::TestDirectory dir;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
    std::string imageA;
    std::string imageB;
};

/// What the updater takes for now, local time and free space.
struct FakeClocks {
    // Atomic because an updater may read these from the thread of a running check.
    std::atomic<std::int64_t> steadyMs{1000000};
    // Hour times 100 plus minute: 1200 is noon and 430 is half past four.
    std::atomic<int> localTime{1200};
    std::atomic<std::uint64_t> freeSpace{kReserve + 1024ull * 1024 * 1024};

    void advance(std::chrono::milliseconds step) { steadyMs += step.count(); }
};

/// A Tavo9Updater on a device root with the update client and reboot
/// stand-ins, on fake clocks; the updater's messages are captured.
class FwUpdaterTest : public ::testing::Test {
protected:
    // FwUpdaterWindowTest inherits this and is a suite of its own to GoogleTest, so the server is
    // built once per suite and deleted before the next suite builds its own.
    static void SetUpTestSuite() { server = new ImageServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    FwUpdaterTest() {
        root.installUpdateClient();
        root.installStandIn("/sbin/reboot");
        // The device makes its runtime folder.
        std::filesystem::create_directories(root.file("/tmp/sonarc"));
    }

    // Returns an updater without a URL. The default local time, noon, is outside the daily window
    // of 4:00 to 5:00, so what lets a test install at once is the initial window of checkDelay
    // seconds, which stays open as long as the fake clock stands still.
    std::unique_ptr<FwUpdater> makeUpdater(int checkDelay = 300) {
        UpdaterEnvironment environment;
        // The lambdas hold the shared pointer by value: the clocks live as long as the updater,
        // and changes a test makes later are still seen.
        environment.now = [clocks = clocks] { return Clock::time_point(std::chrono::milliseconds(clocks->steadyMs)); };
        environment.localTime = [clocks = clocks] { return clocks->localTime.load(); };
        environment.freeSpace = [clocks = clocks](const std::string&) { return clocks->freeSpace.load(); };
        auto updater = std::make_unique<Tavo9Updater>(Platform(root.path()), root.file("/mnt/data"),
                                                      root.file("/tmp/sonarc"), environment);
        updater->setCheckDelay(checkDelay);
        updater->setUpdateWindow(4, 0, 5, 0);
        updater->setDownloadReserve(kReserve);
        return updater;
    }
    /// An updater whose initial window has passed (its stamp made).
    std::unique_ptr<FwUpdater> makeLateUpdater() {
        // The clock moves 3 s against a delay of 2 s, and the check without a URL leaves just the
        // stamp. From then on an image waits for the daily window.
        auto updater = makeUpdater(2);
        clocks->advance(3s);
        updater->checkForUpdate();
        return updater;
    }

    /// The sha256 of each image the client was run on.
    std::vector<std::string> installed() const { return linesOf(root.readFile("/update-client.log")); }
    // The iterator throws when the folder is missing, so an updater, which makes the folder, has
    // to be built first.
    std::vector<std::string> updateFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root.file(kUpdates))) {
            names.push_back(entry.path().string());
        }
        return names;
    }
    bool rebooted() const {
        const std::vector<std::string> calls = root.calls();
        return std::find(calls.begin(), calls.end(), "exec reboot") != calls.end();
    }

    static ImageServer* server;
    vela::test::LogCapture logs;
    DeviceRoot root;
    std::shared_ptr<FakeClocks> clocks = std::make_shared<FakeClocks>();
};

ImageServer* FwUpdaterTest::server = nullptr;

TEST_F(FwUpdaterTest, InstallsInTheInitialWindowThenReboots) {
    auto updater = makeUpdater();
    updater->setUrl(server->url("/fw-a.tar"));
    updater->checkForUpdate();
    EXPECT_EQ(std::vector<std::string>{server->imageA}, installed()) << logs.dump();
    const std::vector<std::string> calls = root.calls();
    ASSERT_EQ(2u, calls.size()) << logs.dump();
    // The file name is the updater's choice, so just the folder before it and the .tar ending are
    // checked.
    EXPECT_EQ(0u, calls[0].find("exec /usr/bin/pervo-update-client -f " + root.file(kUpdates) + "/")) << calls[0];
    EXPECT_EQ(".tar", calls[0].substr(calls[0].size() - 4));
    // The order of the calls matters here: the reboot comes second, after the client was started.
    EXPECT_EQ("exec reboot", calls[1]);
    EXPECT_TRUE(updateFiles().empty());
    for (const char* line : {"update url changed: '' --> 'http://", "downloading 'http://", "download complete",
                             "installing update from '", "successful installlation: '"}) {
        EXPECT_EQ(1, logs.count(line)) << line << "\n" << logs.dump();
    }
    // Installed: nothing is left to do.
    updater->checkForUpdate();
    EXPECT_EQ(1u, installed().size());
}

/// The windows as the daily clock and the initial window admit an image.
struct WindowCase {
    const char* name;
    // Start hour, start minute, end hour, end minute, in the order of setUpdateWindow().
    unsigned window[4];
    /// Seconds from setCheckDelay(2) to the check; 3 is past the initial window.
    int elapsed;
    // Stands for an earlier run in the same boot, whose stamp closes the initial window before its
    // time.
    bool stampBefore;
    int localTime;
    bool installs;
};

class FwUpdaterWindowTest : public FwUpdaterTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FwUpdaterWindowTest, InstallsOnlyInsideAWindow) {
    const WindowCase& c = GetParam();
    if (c.stampBefore) {
        root.writeFile("/tmp/sonarc/fw_check_done", "");
    }
    auto updater = makeUpdater(2);
    // Replaces the 4:00 to 5:00 set by makeUpdater(). A call with hour 24 or minute 60 is ignored
    // and leaves that window, so 3:00 stays closed and 4:30 open; a start taken as 24:00 would
    // wrap and admit 3:00.
    updater->setUpdateWindow(c.window[0], c.window[1], c.window[2], c.window[3]);
    clocks->advance(std::chrono::seconds(c.elapsed));
    clocks->localTime = c.localTime;
    updater->setUrl(server->url("/fw-b.tar"));
    updater->checkForUpdate();
    // The download does not wait for a window, so it is expected in every case; the window decides
    // just about the installation.
    EXPECT_EQ(1, logs.count("download complete")) << logs.dump();
    EXPECT_EQ(c.installs, installed() == std::vector<std::string>{server->imageB}) << logs.dump();
    EXPECT_EQ(c.installs, rebooted());
    // An image waiting for its window stays.
    EXPECT_EQ(c.installs ? 0u : 1u, updateFiles().size());
}

// Both ends of a window count: 400 and 500 install, 359 and 501 do not. A start after the end
// wraps midnight, so 23:00 to 1:00 admits 2330 and 30 but not 1200. Start equal to end admits
// nothing, not even that minute. For the initial window the delay is 2 s: with 1 s elapsed an
// image installs at noon, with 3 s it does not.
const WindowCase kWindowCases[] = {
    {"OpensAtItsStart", {4, 0, 5, 0}, 3, false, 400, true},
    {"IncludesTheLastMinute", {4, 0, 5, 0}, 3, false, 500, true},
    {"ClosesAfterTheLastMinute", {4, 0, 5, 0}, 3, false, 501, false},
    {"IsClosedTheMinuteBefore", {4, 0, 5, 0}, 3, false, 359, false},
    {"WrapsMidnightLate", {23, 0, 1, 0}, 3, false, 2330, true},
    {"WrapsMidnightEarly", {23, 0, 1, 0}, 3, false, 30, true},
    {"WrappedIsClosedAtNoon", {23, 0, 1, 0}, 3, false, 1200, false},
    {"IgnoresHour24", {24, 0, 5, 0}, 3, false, 300, false},
    {"IgnoresMinute60", {4, 60, 5, 0}, 3, false, 430, true},
    {"StartEqualToEndAdmitsNothing", {4, 0, 4, 0}, 3, false, 400, false},
    {"InitialWindowAtNoon", {4, 0, 5, 0}, 1, false, 1200, true},
    {"InitialWindowNeedsNoStamp", {4, 0, 5, 0}, 1, true, 1200, false},
    {"InitialWindowEnds", {4, 0, 5, 0}, 3, false, 1200, false},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Windows, FwUpdaterWindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST_F(FwUpdaterTest, TheFirstCheckAfterTheDelayMakesTheStampWithoutAUrl) {
    auto updater = makeUpdater(2);
    updater->checkForUpdate();
    EXPECT_FALSE(root.exists("/tmp/sonarc/fw_check_done"));
    clocks->advance(2s);
    updater->checkForUpdate();
    EXPECT_FALSE(root.exists("/tmp/sonarc/fw_check_done")) << "the end itself is still inside";
    // The end is inclusive: at exactly 2000 ms the window is open, at 2001 ms it is over and the
    // stamp is made.
    clocks->advance(1ms);
    updater->checkForUpdate();
    EXPECT_TRUE(root.exists("/tmp/sonarc/fw_check_done"));
    EXPECT_EQ(1, logs.count("initial update window expired. Created stamp."));
    updater->checkForUpdate();
    EXPECT_EQ(1, logs.count("initial update window expired. Created stamp."));

    // A restart within the same boot: no initial window any more.
    updater.reset();
    // A delay of 300 s would open a new initial window at noon, but the stamp from the first
    // updater prevents it: the image is downloaded and waits.
    auto next = makeUpdater(300);
    next->setUrl(server->url("/fw-b.tar"));
    next->checkForUpdate();
    EXPECT_EQ(1, logs.count("download complete"));
    EXPECT_TRUE(installed().empty());
    clocks->localTime = 430;
    next->checkForUpdate();
    EXPECT_EQ(std::vector<std::string>{server->imageB}, installed()) << logs.dump();
}

TEST_F(FwUpdaterTest, StartsWithAnEmptyUpdatesFolder) {
    // A file, a link to a folder of someone else's, and leftovers.
    for (const std::string planted : {"file", "link", "folder"}) {
        root.remove(kUpdates);
        root.writeFile("/mnt/data/elsewhere/keep", "mine");
        if (planted == "file") {
            root.writeFile(kUpdates, "not a folder");
        } else if (planted == "link") {
            std::filesystem::create_directory_symlink(root.file("/mnt/data/elsewhere"), root.file(kUpdates));
        } else {
            root.writeFile(std::string(kUpdates) + "/old.tar", "left from an earlier run");
        }
        auto updater = makeUpdater();
        // symlink_status() does not follow a link, so a link left in place would fail here even
        // though it leads to a folder.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(root.file(kUpdates)))) << planted;
        EXPECT_TRUE(updateFiles().empty()) << planted;
        // Emptying the folder must remove the link itself and not the files behind it.
        EXPECT_EQ("mine", root.readFile("/mnt/data/elsewhere/keep")) << planted;
    }
}

TEST_F(FwUpdaterTest, FailedDownloadsLeaveNothingAndAreRetried) {
    auto updater = makeUpdater();
    updater->setUrl(server->url("/missing.tar"));
    updater->checkForUpdate();
    EXPECT_EQ(1, logs.count("download failed. error='Not Found'")) << logs.dump();
    EXPECT_TRUE(updateFiles().empty());
    // A failed download is not remembered as done: the second check asks for the same URL again.
    updater->checkForUpdate();
    EXPECT_EQ(2, logs.count("downloading '"));
    EXPECT_EQ(2, logs.count("download failed. error='Not Found'"));
    // The same URL again changes nothing, even after failures.
    updater->setUrl(server->url("/missing.tar"));
    EXPECT_EQ(1, logs.count("update url changed"));
    EXPECT_TRUE(installed().empty());
    EXPECT_FALSE(rebooted());
}

TEST_F(FwUpdaterTest, AnEmptyUrlDropsTheWaitingImage) {
    auto updater = makeLateUpdater();
    updater->setUrl(server->url("/fw-b.tar"));
    updater->checkForUpdate();
    ASSERT_EQ(1u, updateFiles().size()) << logs.dump();
    updater->setUrl("");
    EXPECT_TRUE(updateFiles().empty());
    // Inside the daily window, where the image would be installed if setUrl("") had left it.
    clocks->localTime = 430;
    updater->checkForUpdate();
    EXPECT_EQ(1, logs.count("downloading '"));
    EXPECT_TRUE(installed().empty());
}

/// A URL that cannot give an image, and the line its failure logs.
struct BadUrlCase {
    const char* name;
    std::string url;
    const char* error;
};

TEST_F(FwUpdaterTest, BadUrlsFailEachWithoutAFile) {
    vela::test::TestDirectory peers;
    const auto silent = vela::test::startFaultyHttpServer(peers, "silent");
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent->port()) + "/fw.tar";
    const std::vector<BadUrlCase> cases = {
        {"unparsable", "http://[::1/fw.tar", "download failed. error='Bad URI syntax: unterminated IPv6 address'"},
        {"ftp", "ftp://127.0.0.1:9/fw.tar", "download failed. error='I/O Error'"},
        {"file", "file:///etc/shadow", "download failed. error='I/O Error'"},
        {"eleven redirects", server->url("/chain/11"), "download failed. error='I/O Error'"},
        {"never answers", silentUrl, "download failed. error='Time out'"},
    };
    // Side by side: each on a device of its own; the silent peer takes 30 s.
    std::vector<std::unique_ptr<DeviceRoot>> roots;
    std::vector<std::thread> checks;
    for (const BadUrlCase& c : cases) {
        roots.push_back(std::make_unique<DeviceRoot>());
        roots.back()->installUpdateClient();
        // c and device stay valid although roots grows: the vector moves the pointers, not the
        // DeviceRoot objects, and cases is not changed.
        checks.emplace_back([&c, &device = *roots.back()] {
            // No environment is passed, so these updaters do not use the fixture's fake clocks and
            // free space.
            Tavo9Updater updater(Platform(device.path()), device.file("/mnt/data"), device.file("/tmp/sonarc"));
            updater.setCheckDelay(300);
            updater.setUrl(c.url);
            updater.checkForUpdate();
        });
    }
    for (std::thread& check : checks) {
        check.join();
    }
    // The updaters share one captured log, so lines are counted by text: 'I/O Error' is expected
    // three times, the other two errors once each.
    std::map<std::string, int> lines;
    for (const BadUrlCase& c : cases) {
        ++lines[c.error];
    }
    for (const auto& [line, count] : lines) {
        EXPECT_EQ(count, logs.count(line)) << line << "\n" << logs.dump();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(std::filesystem::is_empty(roots[i]->file(kUpdates))) << cases[i].name;
        EXPECT_EQ("", roots[i]->readFile("/update-client.log")) << cases[i].name;
    }
    EXPECT_EQ(static_cast<int>(cases.size()), logs.count("download failed."));
}

TEST_F(FwUpdaterTest, FaultyBodiesFailWithoutAFile) {
    // Room for 5 MiB beyond the reserve: an endless body stops there.
    clocks->freeSpace = kReserve + 5 * 1024 * 1024;
    const struct {
        const char* mode;
        const char* error;
    } cases[] = {
        {"endless", "download failed. error='I/O Error'"},
        {"cutinside", "download failed. error='I/O Error'"},
        {"trickle", "download failed. error='Time out'"},
    };
    for (const auto& c : cases) {
        logs.clear();
        vela::test::TestDirectory dir;
        const auto peer = vela::test::startFaultyHttpServer(dir, c.mode);
        auto updater = makeUpdater();
        updater->setUrl("http://127.0.0.1:" + std::to_string(peer->port()) + "/fw.tar");
        // Real time, unlike the clocks given to the updater: the time-outs of a download pass in
        // it, while the fake clock does not move.
        const Clock::time_point start = Clock::now();
        updater->checkForUpdate();
        EXPECT_LT(Clock::now() - start, 40s) << c.mode;
        EXPECT_EQ(1, logs.count(c.error)) << c.mode << "\n" << logs.dump();
        EXPECT_TRUE(updateFiles().empty()) << c.mode;
    }
    EXPECT_TRUE(installed().empty());
}

TEST_F(FwUpdaterTest, NoRoomForTheImageIsAFailedDownload) {
    clocks->freeSpace = kReserve + 1024 * 1024; // fw-a.tar is 2 MiB
    auto updater = makeUpdater();
    updater->setUrl(server->url("/fw-a.tar"));
    updater->checkForUpdate();
    EXPECT_EQ(1, logs.count("download failed. error='I/O Error'")) << logs.dump();
    EXPECT_TRUE(updateFiles().empty());
    // Less than the reserve: free space minus reserve would wrap to a huge unsigned number, and
    // this still has to fail for want of room.
    clocks->freeSpace = kReserve / 2;
    updater->checkForUpdate();
    EXPECT_EQ(2, logs.count("download failed. error='I/O Error'")) << logs.dump();
    // Room for exactly the 2 MiB of the image beyond the reserve is enough.
    clocks->freeSpace = kReserve + 2 * 1024 * 1024;
    updater->checkForUpdate();
    EXPECT_EQ(std::vector<std::string>{server->imageA}, installed()) << logs.dump();
}

TEST_F(FwUpdaterTest, AnHttpsImageInstalls) {
    auto updater = makeUpdater();
    updater->setUrl(server->secureUrl("/fw-a.tar"));
    updater->checkForUpdate();
    EXPECT_EQ(std::vector<std::string>{server->imageA}, installed()) << logs.dump();
}

TEST_F(FwUpdaterTest, AFailedInstallationKeepsTheImageAndIsRetriedInAWindow) {
    auto updater = makeLateUpdater();
    root.writeFile("/update-client.exit", "1");
    updater->setUrl(server->url("/fw-b.tar"));
    updater->checkForUpdate();
    EXPECT_TRUE(installed().empty()) << "outside the windows";
    clocks->localTime = 430;
    updater->checkForUpdate();
    ASSERT_EQ(1, logs.count("failed installation: '")) << logs.dump();
    const std::vector<std::string> kept = updateFiles();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(1, logs.count("failed installation: '" + kept[0] + "'"));
    EXPECT_FALSE(rebooted());

    updater->checkForUpdate();
    EXPECT_EQ(1, logs.count("downloading '")) << "the kept image is tried again";
    EXPECT_EQ(2, logs.count("failed installation: '" + kept[0] + "'"));

    // A new URL drops the old image before its own download.
    root.remove("/update-client.exit");
    updater->setUrl(server->url("/fw-a.tar"));
    EXPECT_FALSE(std::filesystem::exists(kept[0]));
    updater->checkForUpdate();
    // The client ran twice on imageB, failing both times, and once on imageA, which is the run
    // that led to the reboot.
    EXPECT_EQ((std::vector<std::string>{server->imageB, server->imageB, server->imageA}), installed());
    EXPECT_TRUE(rebooted());
}

TEST_F(FwUpdaterTest, AClientThatCannotFinishIsAFailedInstallation) {
    const struct {
        const char* name;
        std::function<void(const DeviceRoot&)> client;
    } cases[] = {
        {"missing", [](const DeviceRoot& device) { device.remove("/usr/bin/pervo-update-client"); }},
        {"killed",
         [](const DeviceRoot& device) {
             // $$ is the shell's own process id, so the client ends by a signal and returns no
             // exit code.
             device.writeFile("/usr/bin/pervo-update-client", "#!/bin/sh\nkill -KILL $$\n", 0755);
         }},
    };
    for (const auto& c : cases) {
        logs.clear();
        DeviceRoot device;
        c.client(device);
        Tavo9Updater updater(Platform(device.path()), device.file("/mnt/data"), device.file("/tmp/sonarc"));
        updater.setCheckDelay(300);
        updater.setUrl(server->url("/fw-b.tar"));
        updater.checkForUpdate();
        EXPECT_EQ(1, logs.count("failed installation: '")) << c.name << "\n" << logs.dump();
        EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(device.file(kUpdates)),
                                   std::filesystem::directory_iterator()))
            << c.name;
        const std::vector<std::string> calls = device.calls();
        EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "exec reboot")) << c.name;
    }
}

TEST_F(FwUpdaterTest, ARebootThatCannotStartIsLogged) {
    root.remove("/sbin/reboot");
    auto updater = makeUpdater();
    updater->setUrl(server->url("/fw-b.tar"));
    updater->checkForUpdate();
    EXPECT_EQ(std::vector<std::string>{server->imageB}, installed());
    // The check itself logs the reboot's error instead of passing it to its caller; the client has
    // run and the image is deleted nevertheless.
    EXPECT_EQ(1, logs.count("firmware check failed: ")) << logs.dump();
    EXPECT_TRUE(updateFiles().empty());
}

// --- threads: checks, setUrl and cancel against a slow download ---

TEST_F(FwUpdaterTest, OneCheckRunsAtATimeAndANewUrlReplacesTheDownload) {
    auto updater = makeUpdater();
    updater->setUrl(server->url("/slow/fw-a.tar")); // about 10 s
    std::thread first([&] { updater->checkForUpdate(); });
    // A file in the folder shows that the download is under way, so the calls below meet a running
    // check.
    ASSERT_TRUE(eventually([&] { return updateFiles().size() == 1; }, 5s));
    const std::string firstFile = updateFiles()[0];

    Clock::time_point start = Clock::now();
    updater->checkForUpdate();
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(1, logs.count("update check already running")) << logs.dump();

    start = Clock::now();
    updater->setUrl(server->url("/fw-b.tar"));
    EXPECT_LT(Clock::now() - start, 500ms);
    first.join();
    // Well under the 10 s the whole download needs, so the time shows that it was cut short.
    EXPECT_LT(Clock::now() - start, 3s) << "a replaced download stops";
    EXPECT_FALSE(std::filesystem::exists(firstFile));
    EXPECT_EQ(0, logs.count("download complete")) << logs.dump();

    updater->checkForUpdate();
    EXPECT_EQ(std::vector<std::string>{server->imageB}, installed()) << logs.dump();
    EXPECT_EQ(2, logs.count("downloading '"));
}

TEST_F(FwUpdaterTest, ANewUrlDuringTheInstallationWaitsForTheNextCheck) {
    // Keeps the client busy for 2 s, long enough for setUrl() to fall into the installation.
    root.writeFile("/update-client.sleep", "2");
    auto updater = makeUpdater();
    updater->setUrl(server->url("/fw-b.tar"));
    std::thread check([&] { updater->checkForUpdate(); });
    ASSERT_TRUE(eventually([&] { return logs.contains("installing update from"); }, 5s));
    const Clock::time_point start = Clock::now();
    updater->setUrl(server->url("/fw-a.tar"));
    EXPECT_LT(Clock::now() - start, 500ms) << "setUrl waits for no installation";
    check.join();
    // The started installation ends as it began, the new image comes next.
    EXPECT_EQ(std::vector<std::string>{server->imageB}, installed());
    EXPECT_TRUE(rebooted());
    // The running check does not fetch the new image: the folder is empty until the next one.
    EXPECT_TRUE(updateFiles().empty());
    root.remove("/update-client.sleep");
    updater->checkForUpdate();
    EXPECT_EQ((std::vector<std::string>{server->imageB, server->imageA}), installed()) << logs.dump();
}

TEST_F(FwUpdaterTest, CancelEndsADownloadAndStopsLaterChecks) {
    auto updater = makeUpdater();
    updater->setUrl(server->url("/slow/fw-a.tar"));
    std::thread check([&] { updater->checkForUpdate(); });
    ASSERT_TRUE(eventually([&] { return updateFiles().size() == 1; }, 5s));
    const Clock::time_point start = Clock::now();
    updater->cancel();
    check.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(updateFiles().empty());
    updater->checkForUpdate();
    // Still the one from before cancel(): after it a check starts no download, though the URL was
    // not taken back.
    EXPECT_EQ(1, logs.count("downloading '")) << logs.dump();
    EXPECT_TRUE(installed().empty());
}

} // namespace
