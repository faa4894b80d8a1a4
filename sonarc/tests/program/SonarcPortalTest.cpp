// ctest-labels: threads program
// ctest-timeout: 400
#include "DeviceRoot.h"
#include "Eventually.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMac = "00:00:00:00:00:00"; // of "lo"
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
// The announce task's first run: its executor starts a periodic task one
// period after the initial delay (2 s + 5 s), not after the delay alone.
const auto kFirstAnnounce = 10s;

void setBackendUrl(const DeviceRoot& root, const std::string& url) {
    root.writeUciPackage("application", "config settings 'main_config'\n"
                                        "\toption playback_url ''\n"
                                        "\toption backend_url '" +
                                            url + "'\n");
}

/// SIGTERM: the run ends with 0 within 30 s, the API shut down in its place.
void stopsInOrder(SonarcRun& run) {
    run.process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run.waitForExit(30s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run.describe();
    const std::string log = run.log();
    const auto api = log.find("shutting down API...");
    EXPECT_NE(std::string::npos, api) << log;
    EXPECT_LT(api, log.find("player is shut down")) << log;
}

/// sonarc on a portal at `url`: the simulator sees the connection on `path`
/// and the ANNOUNCE; an operation without handler is only logged.
void connectsAndAnnounces(const std::string& suffix, const std::string& path) {
    vela::test::TestDirectory dir;
    PortalSimulator portal(dir.path());
    DeviceRoot root;
    setBackendUrl(root, portal.url() + suffix);
    auto run = SonarcRun::withFixture(root, "kx1");
    const auto start = run->waitForFirstLine(30s);
    ASSERT_TRUE(start) << run->describe();
    ASSERT_TRUE(eventually(
        [&] { return portal.received("ANNOUNCE").size() == 1; },
        std::chrono::duration_cast<std::chrono::milliseconds>(*start + kFirstAnnounce * kSlowdown - Clock::now())))
        << run->describe() << portal.log();
    EXPECT_LE(Clock::now() - *start, kFirstAnnounce * kSlowdown);
    EXPECT_EQ(path, portal.status()->getValue<std::string>("path"));
    EXPECT_TRUE(run->waitForLog("successful ANNOUNCE. apiKey='**********key-0001'", 2s)) << run->describe();
    // An operation the device has no handler for is only logged.
    EXPECT_EQ(504, portal.request("NO_SUCH_OPERATION", "{}", 1000).status);
    EXPECT_TRUE(run->waitForLog("no handler found for operation='NO_SUCH_OPERATION'", 1s)) << run->describe();
    stopsInOrder(*run);
}

TEST(SonarcPortalTest, ConnectsOnTheMacPathAndAnnounces) {
    connectsAndAnnounces("", "/" + kMac);
}

// No normalisation: a trailing slash doubles. Depends on the connection
// keeping the path as given.
TEST(SonarcPortalTest, TrailingSlashOfThePortalUrlIsKept) {
    connectsAndAnnounces("/", "//" + kMac);
}

TEST(SonarcPortalTest, SecurePortalWithoutClientCertificateEndsStartUp) {
    DeviceRoot root;
    setBackendUrl(root, "WSS://127.0.0.1:9");
    auto run = SonarcRun::withFixture(root);
    const vela::test::ExitStatus status = run->waitForExit(15s * kSlowdown);
    EXPECT_TRUE(status.exitedWith(1)) << status.describe() << "\n" << run->describe();
    EXPECT_NE(std::string::npos,
              run->log().find("**required** client certificates are missing (cert=0, key=0). This will fail..."))
        << run->describe();
}

TEST(SonarcPortalTest, RunsWithoutAUsablePortal) {
    const std::uint16_t closedPort = vela::test::freePort();
    static const struct {
        const char* name;
        std::optional<std::string> url;
    } cases[] = {
        {"absent", std::nullopt},
        {"not parsable", std::string("ws://[::1")},
        {"unreachable", "ws://127.0.0.1:" + std::to_string(closedPort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRoot root;
        if (c.url) {
            setBackendUrl(root, *c.url);
        }
        auto run = SonarcRun::withFixture(root);
        // Start-up reaches the loop: its first pass writes the logger names.
        ASSERT_TRUE(eventually([&] { return root.exists("/tmp/sonarc/logging_names.txt"); }, 15s * kSlowdown))
            << run->describe();
        std::this_thread::sleep_for(1500ms);
        stopsInOrder(*run);
    }
}

// Depends on the connection bounding its attempt by its time-out: without it
// the upgrade waits the HTTP client's default minute and the exit comes late.
TEST(SonarcPortalTest, StopsWhileThePortalNeverAnswersTheUpgrade) {
    Poco::Net::ServerSocket blackHole(Poco::Net::SocketAddress("127.0.0.1", 0), 16);
    DeviceRoot root;
    setBackendUrl(root, "ws://127.0.0.1:" + std::to_string(blackHole.address().port()));
    auto run = SonarcRun::withFixture(root);
    ASSERT_TRUE(run->waitForLog("state changed from IDLE to CONNECTING", 15s * kSlowdown) ||
                run->waitForLog("CONNECTING", 1s))
        << run->describe();
    std::this_thread::sleep_for(2s);
    stopsInOrder(*run);
}

} // namespace
