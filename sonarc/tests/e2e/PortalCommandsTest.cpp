// ctest-labels: e2e
// ctest-timeout: 240
// ctest-long: PortalCommandsTest.ManyKillsAtAnyMomentLeaveWholeFiles
// The portal's commands against a running sonarc: one rig per scenario.
#include "AudioSignal.h"
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"
#include "Uci.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// Stretches the time limits that are multiplied by it. Lower bounds and the waits that expect
// nothing to happen stay unscaled.
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const char* const kListFile = "/mnt/data/conf/channel_list.json";
const char* const kCurrentFile = "/mnt/data/conf/current_channel.json";
// The device waits this long before it reboots (10 s by default).
constexpr std::chrono::seconds kRebootDelay{2};

std::string channelJson(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"Channel )" + id + R"(","mainUrl":"http://127.0.0.1:9/)" + id +
           R"(","fallbackUrl":"http://127.0.0.1:9/fb-)" + id + R"("})";
}

/// sonarc on a device whose list is {A, B} with A current, connected to the
/// simulator, with stand-ins for the system commands.
class PortalCommandsTest : public ::testing::Test {
protected:
    PortalCommandsTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption playback_url 'http://127.0.0.1:9/A'\n"
                                            "\toption failover_url 'http://127.0.0.1:9/fb-A'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n");
        // The device starts with list version 1. Tests send higher versions, so a stored version
        // tells whose list is in the file.
        root.writeFile(kListFile, R"({"version":1,"channels":[)" + channelJson("A") + "," + channelJson("B") + "]}");
        root.writeFile(kCurrentFile, R"({"version":1,"currentChannel":)" + channelJson("A") + "}");
        root.installStandIn("/sbin/reboot");
        root.installStandIn("/usr/bin/korvel-restore-defaults.sh");
        startDevice();
    }
    // Unless a test has reset `run`, it also checks here that the device still ends cleanly on
    // SIGTERM. The members are still alive in this body, so the portal is there while the device
    // stops.
    ~PortalCommandsTest() override {
        if (run) {
            run->process().sendSignal(SIGTERM);
            const vela::test::ExitStatus status = run->waitForExit(30s);
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    // Also starts the device again after a kill. It leaves the files under `root` as they are, so
    // a restart runs on what the previous process stored.
    void startDevice() {
        run = SonarcRun::withFixture(
            root, "kx2",
            {"SONARC_NET_IF=lo", "SONARC_TIMINGS=reboot.delay=" + std::to_string(kRebootDelay.count()) + "s"});
        // The first request is answered once the device is connected and ready.
        const bool answered = eventually(
            [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
            15s * kSlowdown);
        // This failure is not fatal, so the caller goes on and the test body still runs. The logs
        // added here are the ones that explain the failures that follow.
        if (!answered) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
    }

    std::string respond(const std::string& operation, const std::string& data, const std::string& extra = "") {
        return portal.respond(operation, data, extra);
    }
    std::string uci(const std::string& option) const { return root.uciOption("application", option); }
    void killsAtAnyMoment(int killCount);

    // Declaration order matters: the portal is built from this directory's path. Destruction runs
    // in reverse, so `run` goes before the root and the portal it uses.
    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(PortalCommandsTest, SetChannelAnswersAtOnceAndStoresTheChannel) {
    const Clock::time_point start = Clock::now();
    const PortalSimulator::Answer answer = portal.request("SET_CHANNEL", channelJson("B"), 3000, R"("id":"set-b")");
    // The limit is well below the 3000 passed to the request, so a slow answer fails here even
    // when it does arrive.
    EXPECT_LT(Clock::now() - start, 1s * kSlowdown);
    ASSERT_EQ(200, answer.status) << run->describe();
    EXPECT_EQ("set-b", answer.json()->getValue<std::string>("id"));
    EXPECT_EQ("SET_CHANNEL", answer.json()->getValue<std::string>("operation"));
    EXPECT_EQ(R"({"result":"OK"})", vela::jsonToString(answer.json()->getObject("response"), 0));
    // The file and the UCI option are read right after the answer with no wait, so the device must
    // have stored both before it answers.
    EXPECT_EQ("B",
              vela::jsonParse(root.readFile(kCurrentFile))->getObject("currentChannel")->getValue<std::string>("id"));
    EXPECT_EQ("http://127.0.0.1:9/B", uci("playback_url"));
    // A portal command is not reported back.
    EXPECT_FALSE(eventually([&] { return !portal.received("CHANNEL_CHANGED").empty(); }, 5s));
}

TEST_F(PortalCommandsTest, BadRequestsAreAnsweredAndTheConnectionStays) {
    const std::string fileBefore = root.readFile(kCurrentFile);
    // The request has no mainUrl at all. The empty fallbackUrl is in the next request too, where
    // the complaint is about mainUrl only.
    EXPECT_EQ(
        R"({"code":"INVALID_VALUE","message":"exception: what='Invalid access: Can not convert empty value.'","result":"ERROR"})",
        respond("SET_CHANNEL", R"({"id":"B","name":"B","fallbackUrl":""})"));
    // Inside the raw string, \n is a backslash and a letter, so the request is valid JSON. The
    // control character appears only once the device has parsed it.
    EXPECT_EQ(
        R"({"code":"INVALID_VALUE","message":"exception: what='invalid channel: control character in mainUrl'","result":"ERROR"})",
        respond("SET_CHANNEL", R"({"id":"B","name":"B","mainUrl":"http://x/\n","fallbackUrl":""})"));
    EXPECT_EQ(fileBefore, root.readFile(kCurrentFile));
    EXPECT_EQ("http://127.0.0.1:9/A", uci("playback_url"));
    // The channel itself is valid; the added apiVersion is what gets it refused.
    EXPECT_EQ(R"({"code":"UNSUPPORTED","message":"invalid API version","result":"ERROR"})",
              respond("SET_CHANNEL", channelJson("B"), R"("apiVersion":5)"));
    // No answer is checked for text that does not parse. The METADATA_REQUEST after it shows that
    // the device still reads and answers messages.
    portal.post("/raw", "{garbage");
    EXPECT_EQ(R"({"result":"OK"})", respond("METADATA_REQUEST", "null"));
    EXPECT_EQ(
        R"({"code":"INVALID_VALUE","message":"channel list has a duplicate: id='x'","result":"ERROR"})",
        respond("SET_CHANNEL_LIST", R"({"version":5,"channels":[)" + channelJson("x") + "," + channelJson("x") + "]}"));
    EXPECT_TRUE(portal.deviceConnected());
}

TEST_F(PortalCommandsTest, SetChannelListRewritesTheFileOnce) {
    const std::string list = R"({"version":5,"channels":[)" + channelJson("A") + "]}";
    EXPECT_EQ(R"({"result":"OK"})", respond("SET_CHANNEL_LIST", list));
    const Poco::JSON::Object::Ptr file = vela::jsonParse(root.readFile(kListFile));
    ASSERT_FALSE(file.isNull());
    EXPECT_EQ(5u, file->getValue<std::uint64_t>("version"));
    // Taken after the first store. Sending the same list again must leave this time unchanged,
    // which shows that the file was not written a second time.
    const auto mtime = std::filesystem::last_write_time(root.file(kListFile));
    EXPECT_EQ(R"({"message":"Channel List is up to date. No action needed.","result":"OK"})",
              respond("SET_CHANNEL_LIST", list));
    EXPECT_EQ(mtime, std::filesystem::last_write_time(root.file(kListFile)));
    EXPECT_EQ("http://127.0.0.1:9/A", uci("playback_url"));
}

TEST_F(PortalCommandsTest, PersistenceFaultsAreAnsweredAsErrors) {
    root.remove(kListFile);
    // A folder at the file's path makes storing fail whatever user runs the test; removed write
    // permission would not stop root.
    std::filesystem::create_directories(root.file(kListFile));
    EXPECT_EQ(R"({"message":"failed to save channel list","result":"ERROR"})",
              respond("SET_CHANNEL_LIST", R"({"version":5,"channels":[]})"));
    root.remove(kCurrentFile);
    std::filesystem::create_directories(root.file(kCurrentFile));
    // Only part of the answer is compared, because the message goes on after the quoted words.
    const std::string answer = respond("SET_CHANNEL", channelJson("B"));
    EXPECT_NE(std::string::npos,
              answer.find(R"("code":"INVALID_VALUE","message":"exception: what='failed to store current channel)"))
        << answer;
}

TEST_F(PortalCommandsTest, LoggerControlChangesLevelsAtRunTime) {
    const std::string answer =
        respond("LOGGER_CONTROL", R"({"config":{"ROOT":"debug","api":"debug","player_ctl":"warning"}})");
    // Position 0 means the answer starts with the plain OK response; more text may follow it.
    EXPECT_EQ(0u, answer.find(R"({"result":"OK"})")) << answer;
    const Poco::JSON::Object::Ptr full = portal.request("LOGGER_CONTROL", "{}").json();
    const std::string names = vela::jsonToString(full->getObject("data"), 0);
    for (const char* name : {R"({"name":""})", R"({"name":"api"})", R"({"name":"player_ctl"})"}) {
        EXPECT_NE(std::string::npos, names.find(name)) << names;
    }
    EXPECT_TRUE(run->waitForLog("got message:", 2s));
    EXPECT_EQ(R"({"result":"OK"})", respond("SET_CHANNEL", channelJson("B")));
    // With player_ctl at warning, the channel change just made must not log this line, although
    // ROOT was set to debug in the same request.
    EXPECT_EQ(std::string::npos, run->log().find("main url changed from"));
    EXPECT_EQ(R"({"message":"Invalid argument: Not a valid log level: LOUD","result":"ERROR"})",
              respond("LOGGER_CONTROL", R"({"config":{"x":"LOUD"}})"));
}

TEST_F(PortalCommandsTest, RebootAndResetConfigLaunchTheirCommands) {
    // Taken before the REBOOT request, so the measured time includes the answer. With a delay of 2
    // s and no slowdown, the reboot call must come between 1 s and 3 s.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(R"({"result":"OK"})", respond("REBOOT", "null"));
    EXPECT_EQ(R"({"result":"OK"})", respond("RESET_CONFIG", "null"));
    auto called = [&](const std::string& line) {
        const std::vector<std::string> calls = root.calls();
        return std::find(calls.begin(), calls.end(), line) != calls.end();
    };
    // The reset script is expected without waiting for the reboot delay, although its request was
    // sent second.
    EXPECT_TRUE(eventually([&] { return called("exec /usr/bin/korvel-restore-defaults.sh soft"); }, 2s));
    ASSERT_TRUE(eventually([&] { return called("exec reboot"); }, kRebootDelay + 2s * kSlowdown));
    const auto after = Clock::now() - start;
    EXPECT_GE(after, kRebootDelay - 1s);
    EXPECT_LE(after, kRebootDelay + 1s * kSlowdown);

    // With the script gone the launch fails, and the answer must say so. Only its start is
    // compared, since the reason follows the prefix.
    root.remove("/usr/bin/korvel-restore-defaults.sh");
    const std::string answer = respond("RESET_CONFIG", "null");
    EXPECT_EQ(0u, answer.find(R"({"message":"Reset Config: )")) << answer;
}

TEST_F(PortalCommandsTest, StopSignalKeepsTheLastAcceptedStates) {
    EXPECT_EQ(R"({"result":"OK"})", respond("SET_CHANNEL", channelJson("B")));
    EXPECT_EQ(R"({"result":"OK"})",
              respond("SET_CHANNEL_LIST", R"({"version":5,"channels":[)" + channelJson("B") + "]}"));
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(30s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    EXPECT_NE(std::string::npos, run->standardOutput().find("CAUGHT SIGNAL 15\n"));
    const std::vector<std::string> calls = root.calls();
    // Guards the index below: with fewer than two calls, size() - 2 would wrap around.
    ASSERT_GE(calls.size(), 2u);
    // The last two recorded calls must be red on, then green off, in that order, so nothing else
    // may be called after them.
    EXPECT_EQ("write /sys/class/leds/korvel:led2:red/brightness 255", calls[calls.size() - 2]);
    EXPECT_EQ("write /sys/class/leds/korvel:led2:green/brightness 0", calls.back());
    EXPECT_TRUE(eventually([&] { return !portal.deviceConnected(); }, 5s)) << portal.log();
    const Poco::JSON::Object::Ptr current = vela::jsonParse(root.readFile(kCurrentFile));
    ASSERT_FALSE(current.isNull());
    // Both sides are parsed and printed the same way, so the spacing in the file does not matter.
    EXPECT_EQ(vela::jsonToString(vela::jsonParse(channelJson("B")), 0),
              vela::jsonToString(current->getObject("currentChannel"), 0));
    const Poco::JSON::Object::Ptr list = vela::jsonParse(root.readFile(kListFile));
    ASSERT_FALSE(list.isNull());
    EXPECT_EQ(5u, list->getValue<std::uint64_t>("version"));
    EXPECT_EQ(1u, list->getArray("channels")->size());
    // The process has already ended; without this the destructor would signal it and wait for it
    // again.
    run.reset();
}

// Killed at any moment while the portal and the local API change channels
// and lists, the device keeps files that parse and hold a state it was sent.
void PortalCommandsTest::killsAtAnyMoment(int killCount) {
    // The seed is put in every failure message. Reusing it repeats the delays and the choices, but
    // not the exact moment at which a kill meets a write.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The channel ids of each list version sent; the first is the device's own.
    std::map<std::uint64_t, std::vector<std::string>> lists{{1, {"A", "B"}}};
    std::mutex listsMutex;
    // Used by the sender threads only, one at a time. It keeps counting across restarts, so a
    // version number stands for one list in the whole test.
    std::uint64_t nextVersion = 2;
    vela::test::TestDirectory uciSave;
    // Points this process's own UCI reader at the device's files for the lookup at the end of each
    // round.
    vela::Uci::setConfigDirectory(root.file("/etc/config"));
    vela::Uci::setSaveDirectory(uciSave.path());

    // The count goes up in the body after each kill. The first round uses the device the
    // constructor started, so 3 kills need 2 restarts.
    for (int kills = 0; kills < killCount;) {
        if (kills > 0) {
            startDevice();
        }
        std::atomic<bool> killed{false};
        // The seed is drawn before the thread starts, so the two threads never share a generator.
        // The other captures are references, so the thread must be joined before this round's
        // scope ends.
        std::thread sender([&, senderSeed = random()] {
            std::mt19937 choice(senderSeed);
            while (!killed) {
                const std::string id = choice() % 2 ? "A" : "B";
                switch (choice() % 3) {
                case 0:
                    portal.request("SET_CHANNEL", channelJson(id), 1000);
                    break;
                case 1: {
                    std::vector<std::string> ids{id};
                    // Half of the lists hold both channels, with the chosen id first: "B" gives B,
                    // A. The order therefore varies, and it is checked later.
                    if (choice() % 2) {
                        ids.push_back(id == "A" ? "B" : "A");
                    }
                    std::string body = R"({"version":)" + std::to_string(nextVersion) + R"(,"channels":[)";
                    for (std::size_t i = 0; i < ids.size(); ++i) {
                        body += (i ? "," : "") + channelJson(ids[i]);
                    }
                    {
                        // Recorded before the request goes out. The device may store the list and
                        // be killed before it answers, and its version must be known by then. The
                        // body above already holds the same number, as it is incremented only
                        // here.
                        std::lock_guard<std::mutex> lock(listsMutex);
                        lists[nextVersion++] = ids;
                    }
                    portal.request("SET_CHANNEL_LIST", body + "]}", 1000);
                    break;
                }
                default:
                    // The local API gets just an id. The 2 s limit on curl keeps a dead device
                    // from holding up the join.
                    vela::test::runCommand("curl -s -o /dev/null -m 2 -X PUT --data-binary '{\"id\":\"" + id +
                                           "\"}' http://127.0.0.1:" + std::to_string(root.localApiPort()) +
                                           "/api/v1/media-control/channel/current");
                }
            }
        });
        // Waits 0 to 3000 ms, so the kill can fall anywhere in the stream of requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3001));
        run->process().sendSignal(SIGKILL);
        const vela::test::ExitStatus status = run->waitForExit(10s);
        // Set only after the process has ended, so requests are still being made when the kill
        // arrives.
        killed = true;
        // Must come before the first ASSERT of the round: a failed ASSERT returns from the
        // function, and destroying a thread that is not joined ends the whole test program.
        sender.join();
        ++kills;
        SCOPED_TRACE("kill " + std::to_string(kills));
        ASSERT_TRUE(status.ended) << run->describe();

        const Poco::JSON::Object::Ptr current = vela::jsonParse(root.readFile(kCurrentFile));
        ASSERT_FALSE(current.isNull()) << root.readFile(kCurrentFile);
        const std::string channel = vela::jsonToString(current->getObject("currentChannel"), 0);
        // Either channel is right, since the kill may fall before or after a store. A mix of the
        // two or a cut-off file is not.
        EXPECT_TRUE(channel == vela::jsonToString(vela::jsonParse(channelJson("A")), 0) ||
                    channel == vela::jsonToString(vela::jsonParse(channelJson("B")), 0))
            << channel;
        const Poco::JSON::Object::Ptr list = vela::jsonParse(root.readFile(kListFile));
        ASSERT_FALSE(list.isNull()) << root.readFile(kListFile);
        std::vector<std::string> ids;
        const Poco::JSON::Array::Ptr channels = list->getArray("channels");
        for (std::size_t i = 0; i < channels->size(); ++i) {
            const Poco::JSON::Object::Ptr entry = channels->getObject(static_cast<unsigned>(i));
            // The expected entry is rebuilt from the stored id, so a name or URL that belongs to
            // another channel shows up here.
            EXPECT_EQ(vela::jsonToString(entry, 0),
                      vela::jsonToString(vela::jsonParse(channelJson(entry->getValue<std::string>("id"))), 0));
            ids.push_back(entry->getValue<std::string>("id"));
        }
        {
            std::lock_guard<std::mutex> lock(listsMutex);
            // An older version is accepted, because the last request may not have been stored.
            // Version 1 is in the map for a device killed before it stored any list.
            const auto sent = lists.find(list->getValue<std::uint64_t>("version"));
            ASSERT_NE(lists.end(), sent) << root.readFile(kListFile);
            EXPECT_EQ(sent->second, ids);
        }
        std::string value;
        // Shows that the package can still be read and has the option. The value is not compared
        // with the current channel.
        EXPECT_TRUE(vela::Uci::lookup("application.main_config.playback_url", value))
            << root.readFile("/etc/config/application");
        // Drops the killed process, so that after the last round the destructor does not expect a
        // clean exit from it.
        run.reset();
    }
}

TEST_F(PortalCommandsTest, KillAtAnyMomentLeavesWholeFiles) {
    killsAtAnyMoment(3);
}

// The random waits alone can add up to 20 times 3 s, a minute, besides 19 restarts.
TEST_F(PortalCommandsTest, ManyKillsAtAnyMomentLeaveWholeFiles) {
    killsAtAnyMoment(20);
}

} // namespace
