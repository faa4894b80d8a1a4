// ctest-labels: e2e
// ctest-timeout: 200
// A stop while settings wait on their queue: no queued setting starts, the
// script still running is ended within the stop's bound as at its time-out,
// and the web interface's option agrees with what its server last did.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "PeerProcess.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const char* const kLighttpd = "/etc/init.d/lighttpd";

struct Scene {
    const char* name;
    /// Seconds each action of the web server's script takes; 0: it hangs.
    double scriptSeconds;
    /// Web interface toggles sent, the first disabling it.
    int toggles;
    /// The option once stopped ("true": disabled) and the script runs that
    /// ended, as their lines read.
    const char* option;
    Lines effects;
};

const Scene kScenes[] = {
    // The first ends within the stop's bound; the three behind it never start.
    {"FourToggles", 3, 4, "true", {std::string(kLighttpd) + " [stop]"}},
    // The first is ended and its option put back; nine never start.
    {"TenHanging", 0, 10, "false", {}},
    // Healthy, but longer than the stop's bound: ended and put back.
    {"OneLongScript", 25, 1, "false", {}},
};

void PrintTo(const Scene& scene, std::ostream* out) {
    *out << scene.name;
}

class SettingsStopTest : public ::testing::TestWithParam<Scene> {
protected:
    SettingsStopTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n\nconfig settings 'audio'\n");
    }
    ~SettingsStopTest() override {
        for (const int pid : root.hungPids()) {
            ::kill(pid, SIGKILL);
        }
    }

    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
};

TEST_P(SettingsStopTest, EndsWithinTheBoundAndTheOptionAgreesWithTheServer) {
    const Scene& scene = GetParam();
    if (scene.scriptSeconds > 0) {
        root.installSlowService(kLighttpd, {{"stop", scene.scriptSeconds}, {"start", scene.scriptSeconds}});
    } else {
        root.installHangingScript(kLighttpd);
    }
    std::unique_ptr<SonarcRun> run = SonarcRun::withFixture(root);
    ASSERT_TRUE(eventually(
        [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
        15s * kSlowdown))
        << run->describe() << portal.log();
    for (int i = 0; i < scene.toggles; ++i) {
        portal.post("/raw", R"({"apiVersion":6,"messageType":"REQUEST","operation":"SET_PARAMETER","id":"toggle-)" +
                                std::to_string(i) + R"(","data":{"httpd.webserver.disabled":)" +
                                (i % 2 == 0 ? "true" : "false") + "}}");
    }
    ASSERT_TRUE(eventually([&] { return !root.runs().empty(); }, 5s * kSlowdown)) << run->describe();

    const Clock::time_point signalled = Clock::now();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(20s);
    const auto took = Clock::now() - signalled;
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(Lines{std::string(kLighttpd) + " [stop]"}, root.runs()) << "a queued setting started";
    EXPECT_EQ(scene.effects, root.effects());
    EXPECT_EQ(scene.option, root.uciOption("httpd", "disabled"));
    for (const int pid : root.hungPids()) {
        EXPECT_FALSE(vela::test::processRunning(pid)) << "a killed script's process " << pid << " outlived the stop";
    }
}

const auto kSceneName = [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(EachScene, SettingsStopTest, ::testing::ValuesIn(kScenes), kSceneName);

} // namespace
