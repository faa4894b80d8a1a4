// ctest-labels: e2e
// ctest-timeout: 300
// Service scripts that hang, against a running sonarc: the portal is still
// answered, the command fails at the script's time-out, and a stop meanwhile
// leaves no script behind: a setting's is ended within the stop's bound, any
// other holds the stop, which names the job it waits for.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "PeerProcess.h"
#include "JsonUtil.h"
#include "PlayingDevice.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const char* const kOk = R"({"result":"OK"})";

struct Helper {
    const char* name;
    const char* script;
    /// Null: `data` is an older portal's settings message, which is not answered.
    const char* operation;
    const char* data;
    /// The answer to the command once the script was killed at its time-out.
    const char* answer;
    /// What the log says then.
    const char* failureLine;
    /// What the stop's backstop names while the script hangs; null for a
    /// setting's, which the stop ends first.
    const char* job;
    /// Whether the command waits its turn with the other settings.
    bool isSetting;
    /// The UCI package and option a time-out puts back, and its value before
    /// (TimedOutSettingTest).
    const char* package;
    const char* option;
    const char* previous;
};

const Helper kHelpers[] = {
    {"WebServer", "/etc/init.d/lighttpd", "SET_PARAMETER", R"({"httpd.webserver.disabled":true})",
     R"({"message":"Time out","result":"ERROR"})", "exception restarting webui. msg='timeout'", nullptr, true, "httpd",
     "disabled", "false"},
    {"TimeZone", "/etc/init.d/timezone-handler", "SET_PARAMETER", R"({"timezone.config.value":"Europe/Berlin"})",
     R"({"message":"Time out","result":"ERROR"})", "exception restarting tz handler. msg='timeout'", nullptr, true,
     "timezone", "value", "UTC"},
    {"LegacyWebServer", "/etc/init.d/lighttpd", nullptr, R"({"webinterfaceEnabled":false})", "",
     "exception restarting webui. msg='timeout'", nullptr, true, nullptr, nullptr, nullptr},
    // GET_LOGS is answered at once; the collection goes on on the executor.
    {"Diagnostics", "/usr/local/sbin/collect-diagnostics.sh", "GET_LOGS", "null", kOk,
     "failed collecting diagnostics: timeout", "'executor.default: diagnostics'", false, nullptr, nullptr, nullptr},
};

void PrintTo(const Helper& helper, std::ostream* out) {
    *out << helper.name;
}

/// sonarc connected to the simulator, on a device root whose script of the
/// case hangs, with a child of its own.
class HungHelperTest : public ::testing::TestWithParam<Helper> {
protected:
    HungHelperTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n\nconfig settings 'audio'\n");
        root.installHangingScript(GetParam().script);
    }
    ~HungHelperTest() override {
        if (run) {
            run->process().sendSignal(SIGTERM);
            const vela::test::ExitStatus status = run->waitForExit(30s);
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
        // A script that outlived its test must not outlive the run.
        for (const int pid : root.hungPids()) {
            ::kill(pid, SIGKILL);
        }
    }

    void startDevice(const std::string& timeout) {
        run = SonarcRun::withFixture(root, "kx2",
                                     {"SONARC_NET_IF=lo", "SONARC_TIMINGS=webServer.scriptTimeout=" + timeout +
                                                              ",timezone.scriptTimeout=" + timeout +
                                                              ",diagnostics.timeout=" + timeout});
        const bool answered = eventually(
            [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
            15s * kSlowdown);
        ASSERT_TRUE(answered) << run->describe() << portal.log();
    }

    /// Sends the case's command and waits at most `timeoutMs` for its answer:
    /// its "response" as compact JSON, "status <code>" when none came, or
    /// empty for a message that is not answered.
    std::string deliverCommand(int timeoutMs) {
        if (GetParam().operation == nullptr) {
            const PortalSimulator::Answer sent = portal.post("/raw", GetParam().data);
            return sent.status == 200 ? "" : "status " + std::to_string(sent.status);
        }
        const PortalSimulator::Answer answer = portal.request(GetParam().operation, GetParam().data, timeoutMs);
        return answer.status == 200 ? vela::jsonToString(answer.json()->getObject("response"), 0)
                                    : "status " + std::to_string(answer.status);
    }

    /// Sends the case's command; its answer comes in the future.
    std::future<std::string> sendCommand() {
        return std::async(std::launch::async,
                          [this] { return deliverCommand(static_cast<int>((20s * kSlowdown).count() * 1000)); });
    }

    bool scriptStarted() {
        return eventually([&] { return root.hungPids().size() == 2; }, 10s * kSlowdown);
    }

    bool scriptGone() {
        return eventually(
            [&] {
                for (const int pid : root.hungPids()) {
                    if (vela::test::processRunning(pid)) {
                        return false;
                    }
                }
                return true;
            },
            2s);
    }

    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_P(HungHelperTest, OtherCommandsAreAnsweredAndTheCommandFailsAtTheTimeOut) {
    // The time-out is longer than the other commands' bound below.
    startDevice("6s");
    std::future<std::string> answer = sendCommand();
    ASSERT_TRUE(scriptStarted()) << run->describe();
    const Clock::time_point hungSince = Clock::now();
    EXPECT_EQ(kOk, portal.respond("METADATA_REQUEST", "null"));
    EXPECT_LT(Clock::now() - hungSince, 3s);
    // A setting waits its turn behind the hung one; anything else is not held.
    std::future<std::string> volume = std::async(std::launch::async, [this] {
        const auto sent = portal.request("SET_PARAMETER", R"({"application.audio.volume":40})",
                                         static_cast<int>((20s * kSlowdown).count() * 1000));
        return sent.status == 200 ? vela::jsonToString(sent.json()->getObject("response"), 0) : "none";
    });
    if (!GetParam().isSetting) {
        EXPECT_EQ(std::future_status::ready, volume.wait_for(3s));
    }

    EXPECT_EQ(GetParam().answer, answer.get());
    EXPECT_EQ(kOk, volume.get());
    EXPECT_TRUE(run->waitForLog(GetParam().failureLine, 10s * kSlowdown)) << run->log();
    EXPECT_TRUE(scriptGone());
    EXPECT_EQ(kOk, portal.respond("METADATA_REQUEST", "null"));
}

// A setting whose script was killed is put back, so the same request again
// runs the script again.
class TimedOutSettingTest : public HungHelperTest {};

TEST_P(TimedOutSettingTest, IsPutBackAndItsRetryRunsTheScript) {
    startDevice("2s");
    EXPECT_EQ(GetParam().answer, deliverCommand(static_cast<int>((10s * kSlowdown).count() * 1000)));
    EXPECT_EQ(GetParam().previous, root.uciOption(GetParam().package, GetParam().option));
    EXPECT_TRUE(scriptGone());

    root.installStandIn(GetParam().script);
    const std::size_t runsBefore = root.runs().size();
    EXPECT_EQ(kOk, deliverCommand(static_cast<int>((10s * kSlowdown).count() * 1000)));
    EXPECT_EQ(runsBefore + 1, root.runs().size());
    EXPECT_NE(GetParam().previous, root.uciOption(GetParam().package, GetParam().option));
}

TEST_P(HungHelperTest, AStopWhileItHangsLeavesNothingRunning) {
    startDevice("60s");
    // No answer is awaited: the stop comes first.
    deliverCommand(500);
    ASSERT_TRUE(scriptStarted()) << run->describe();

    const Clock::time_point signalled = Clock::now();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(20s);
    const auto took = Clock::now() - signalled;
    if (GetParam().job == nullptr) {
        // Ended as at its time-out, within the stop's bound: its option is put back.
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        EXPECT_LT(took, 8s);
        if (GetParam().package != nullptr) {
            EXPECT_EQ(GetParam().previous, root.uciOption(GetParam().package, GetParam().option));
        }
    } else {
        EXPECT_TRUE(status.exitedWith(2)) << status.describe() << "\n" << run->describe();
        EXPECT_LT(took, 11s);
        EXPECT_NE(run->log().find(std::string("held by: ") + GetParam().job + ". ending now"), std::string::npos)
            << run->log();
    }
    EXPECT_TRUE(scriptGone());
    run.reset();
}

const auto kCaseName = [](const ::testing::TestParamInfo<Helper>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(EachScript, HungHelperTest, ::testing::ValuesIn(kHelpers), kCaseName);
// The SET_PARAMETER cases.
INSTANTIATE_TEST_SUITE_P(EachSetting, TimedOutSettingTest, ::testing::Values(kHelpers[0], kHelpers[1]), kCaseName);

} // namespace
