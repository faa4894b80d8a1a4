// ctest-labels: e2e
// ctest-timeout: 120
// A service script that starts a daemon which keeps the script's outputs,
// against a running sonarc: the command is answered once the script ends,
// the daemon writes on unharmed, and the stop does not wait for it.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

TEST(HelperDaemonTest, ADaemonAServiceScriptStartsWritesOnAndHoldsNothing) {
    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    root.writeUciPackage("application", "config settings 'main_config'\n"
                                        "\toption backend_url '" +
                                            portal.url() + "'\n\nconfig settings 'audio'\n");
    root.writeUciPackage("httpd", "config httpd 'webserver'\n\toption disabled 'true'\n");
    const std::string group = root.file("/daemon.group");
    const std::string written = root.file("/daemon.written");
    // The daemon writes more than a pipe holds once the script has ended,
    // then holds the outputs open for a while.
    root.writeFile("/etc/init.d/lighttpd",
                   "#!/bin/sh\n"
                   "echo $$ > '" +
                       group +
                       "'\n"
                       "(sleep 1; echo serving; head -c 200000 /dev/zero; echo serving >&2; echo ok > '" +
                       written +
                       "'; sleep 60) &\n"
                       "echo \"lighttpd $1\"\n",
                   0755);
    std::unique_ptr<SonarcRun> run = SonarcRun::withFixture(root);
    ASSERT_TRUE(eventually(
        [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
        15s * kSlowdown))
        << run->describe();

    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_PARAMETER", R"({"httpd.webserver.disabled":false})"));
    // Not held by the daemon, which keeps the outputs for a minute.
    EXPECT_LT(Clock::now() - sent, 5s * kSlowdown);
    EXPECT_TRUE(run->waitForLog("/etc/init.d/lighttpd' wrote 'lighttpd start'", 2s)) << run->log();
    EXPECT_TRUE(eventually([&] { return root.readFile("/daemon.written") == "ok\n"; }, 10s * kSlowdown)) << run->log();

    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(15s * kSlowdown);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    const std::string leader = root.readFile("/daemon.group");
    if (!leader.empty()) {
        ::kill(-std::stoi(leader), SIGKILL);
    }
}

} // namespace
