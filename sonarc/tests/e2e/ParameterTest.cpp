// ctest-labels: e2e
// ctest-timeout: 400
// Settings changed by the portal against a running sonarc: SET_PARAMETER, the
// flat messages of older portals (no "apiVersion", sent through /raw), and
// the other roads that wait their turn with them: the actions of
// EXECUTE_ACTIONS and of the schedule, RESET_CONFIG.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PeerServers.h"
#include "PlayingDevice.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/SHA2Engine.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <signal.h>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
// Compared as exact text with the whole answer, so a response with any further member, or with
// spaces in it, does not match.
const char* const kOk = R"({"result":"OK"})";
const char* const kLighttpd = "/etc/init.d/lighttpd";
const char* const kTimezoneHandler = "/etc/init.d/timezone-handler";

/// The server time `offsetMs` from now (see ParameterApiTest for the margins).
Poco::Int64 serverTime(Poco::Int64 offsetMs) {
    // Microseconds become whole milliseconds here; tests that expect a clock call divide by 1000
    // once more, since the call carries seconds.
    return Poco::Timestamp().epochMicroseconds() / 1000 + offsetMs;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int occurrences(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

/// sonarc on a device root with the web, time zone and IP announcement
/// packages and their services' stand-ins, connected to the simulator once
/// a test starts it.
class ParameterTest : public ::testing::Test {
protected:
    // The package has to be in place before a test starts sonarc, as it carries the simulator's
    // address. It holds no volume and no schedule, so whatever a test reads of these later was
    // stored during that test.
    ParameterTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n\nconfig settings 'audio'\n");
    }
    // Every test that started sonarc also checks its clean exit here. The destructor body runs
    // before the members go, so the portal and the device root are still there while sonarc shuts
    // down.
    ~ParameterTest() override {
        if (run) {
            run->process().sendSignal(SIGTERM);
            const vela::test::ExitStatus status = run->waitForExit(30s);
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    // Ready means connected and answering: a connection alone does not show that requests are
    // handled yet. A time-out is recorded with ADD_FAILURE, which does not return from the test,
    // so the checks after it still run and may fail as a consequence.
    void startDevice() {
        run = SonarcRun::withFixture(root);
        const bool answered = eventually(
            [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
            15s * kSlowdown);
        if (!answered) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
    }
    std::string set(const std::string& data) { return portal.respond("SET_PARAMETER", data); }
    /// A legacy message, applied once returned: settings are applied in the
    /// order they came, and an empty SET_PARAMETER behind it is answered.
    void legacy(const std::string& json) {
        portal.post("/raw", json);
        EXPECT_EQ(kOk, set("{}")) << run->log();
    }
    /// Sends SET_PARAMETER requests with these data, one after the other
    /// without waiting for answers; their ids.
    Lines sendInOrder(const Lines& data) {
        Lines ids;
        for (const std::string& each : data) {
            ids.push_back(send("SET_PARAMETER", each));
        }
        return ids;
    }
    /// Sends a request without waiting for its answer; its id.
    std::string send(const std::string& operation, const std::string& data) {
        // One counter serves all operations of a test, so ids do not repeat and answersTo can
        // match by id alone. The data goes into the message as raw JSON: "null" arrives as null,
        // and a string would have to bring its own quotes.
        const std::string id = "in-order-" + std::to_string(++sent);
        portal.post("/raw", R"({"apiVersion":6,"messageType":"REQUEST","operation":")" + operation + R"(","id":")" +
                                id + R"(","data":)" + data + "}");
        return id;
    }
    /// Once the settings sent before are done: an empty SET_PARAMETER waits its turn behind them.
    void settled() { EXPECT_EQ(Lines{kOk}, answersTo(sendInOrder({"{}"}), 15s * kSlowdown)) << run->log(); }
    /// The "response" members answering `ids` (requests of `operation`), in
    /// their order, once all came (within `timeout`); "none" for one that did not.
    Lines answersTo(const Lines& ids, std::chrono::milliseconds timeout,
                    const std::string& operation = "SET_PARAMETER") {
        // Each call reads everything received so far again and keeps the responses by id. The
        // result follows the order of `ids`, not of arrival, so it says nothing about which answer
        // came first; tests prove order by stored values and script effects. Indent 0 gives the
        // compact text that kOk is compared with.
        const auto answers = [&] {
            std::map<std::string, std::string> byId;
            for (const auto& message : portal.received(operation)) {
                if (message->optValue<std::string>("messageType", "") == "RESPONSE") {
                    byId[message->getValue<std::string>("id")] = vela::jsonToString(message->getObject("response"), 0);
                }
            }
            Lines found;
            for (const std::string& id : ids) {
                found.push_back(byId.count(id) != 0 ? byId[id] : "none");
            }
            return found;
        };
        // The outcome of the wait is dropped on purpose: after a time-out the list is still
        // returned, and its "none" entries show in the failed comparison which requests went
        // unanswered.
        eventually(
            [&] {
                const Lines found = answers();
                return std::count(found.begin(), found.end(), "none") == 0;
            },
            timeout);
        return answers();
    }
    std::string uci(const std::string& package, const std::string& option) const {
        return root.uciOption(package, option);
    }
    // Returns the runs since the previous call and moves the mark forward. With one run seen and
    // two recorded, it gives the second one; called again at once, it gives an empty list. The min
    // keeps the start iterator inside the list should fewer runs be recorded than were seen.
    Lines newRuns() {
        const Lines all = root.runs();
        const Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seenRuns, all.size())), all.end());
        seenRuns = all.size();
        return fresh;
    }
    // Unlike newRuns this keeps no mark: it gives every clock call since the start of the test, so
    // later expectations repeat the earlier calls.
    Lines clockCalls() const {
        Lines clock;
        for (const std::string& line : root.calls()) {
            if (line.rfind("clock ", 0) == 0) {
                clock.push_back(line);
            }
        }
        return clock;
    }
    // Counts over the whole log, so an expected 1 also says that no earlier step of the test
    // logged the same line.
    int logged(const std::string& fragment) const { return occurrences(run->log(), fragment); }
    void laterZoneOutlivesATimedOutAction(const std::function<void()>& fire);

    // The order of these members matters. The portal's initializer uses `dir`, which must
    // therefore come first, and members are destroyed in reverse, so `run` goes before the device
    // root and the portal it works with.
    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
    std::size_t seenRuns = 0;
    int sent = 0;
};

TEST_F(ParameterTest, VolumeAndMixedKeysAreAnsweredByTheirResults) {
    startDevice();
    EXPECT_EQ(kOk, set(R"({"application.audio.volume":100})"));
    EXPECT_EQ("100", uci("application", "player_volume_percent"));
    EXPECT_EQ(R"({"code":"INVALID_VALUE","message":"Bad Value","result":"ERROR"})",
              set(R"({"application.audio.volume":101})"));
    EXPECT_EQ("100", uci("application", "player_volume_percent"));
    EXPECT_EQ(kOk, set(R"({"application.audio.volume":"42"})"));
    EXPECT_EQ("42", uci("application", "player_volume_percent"));

    EXPECT_EQ(R"({"code":"UNSUPPORTED","message":"Unsupported","result":"ERROR"})", set(R"({"x.y.z":1})"));
    // One bad key makes the whole answer an error, here without code or message, but does not hold
    // back the good one: the crossfade is stored as 500 while the volume stays at 42.
    EXPECT_EQ(R"({"result":"ERROR"})",
              set(R"({"application.audio.volume":150,"application.audio.local_crossfade_ms":500})"));
    EXPECT_EQ("500", uci("application", "local_crossfade_ms"));
    EXPECT_EQ("42", uci("application", "player_volume_percent"));
    EXPECT_EQ(kOk, set("{}"));
    // An empty object is a valid request with nothing to do; an array in its place counts as
    // missing data.
    EXPECT_EQ(R"({"code":"INVALID_VALUE","message":"data field is missing","result":"ERROR"})", set("[]"));
    EXPECT_EQ(R"({"code":"INVALID_VALUE","message":"Bad Value","result":"ERROR"})",
              set(R"({"application.audio.volume":-1})"));
    // The count spans the 101 and 150 sent earlier as well: of the three refused volumes only one
    // may be logged as a failed conversion.
    EXPECT_EQ(1, logged("cannot convert value of 'application.audio.volume': Out of range"));
    EXPECT_TRUE(portal.deviceConnected());
}

TEST_F(ParameterTest, WebInterfaceTimeZoneUsbTracksAndSchedule) {
    startDevice();
    EXPECT_EQ(kOk, set(R"({"httpd.webserver.disabled":true})"));
    EXPECT_EQ("true", uci("httpd", "disabled"));
    EXPECT_EQ(Lines{std::string(kLighttpd) + " [stop]"}, newRuns());
    // The value already stored is answered OK but must not run the service script again; newRuns
    // then has nothing to return. The time zone below follows the same rule.
    EXPECT_EQ(kOk, set(R"({"httpd.webserver.disabled":true})"));
    EXPECT_EQ(Lines{}, newRuns());
    EXPECT_EQ(kOk, set(R"({"httpd.webserver.disabled":false})"));
    EXPECT_EQ(Lines{std::string(kLighttpd) + " [start]"}, newRuns());

    EXPECT_EQ(kOk, set(R"({"timezone.config.value":"Europe/Berlin"})"));
    EXPECT_EQ("Europe/Berlin", uci("timezone", "value"));
    EXPECT_EQ(Lines{std::string(kTimezoneHandler) + " [restart]"}, newRuns());
    EXPECT_EQ(kOk, set(R"({"timezone.config.value":"Europe/Berlin"})"));
    EXPECT_EQ(Lines{}, newRuns());

    EXPECT_EQ(kOk, set(R"({"application.main_config.enable_usb_tracks":true})"));
    EXPECT_EQ("true", uci("application", "enable_usb_tracks"));
    EXPECT_TRUE(run->waitForLog("setting LOCAL_USB", 2s)) << run->log();

    EXPECT_EQ(kOk, set(R"({"application.main_config.schedule":")" + std::string(672, '0') + R"("})"));
    EXPECT_EQ(std::string(672, '0'), uci("application", "schedule"));
    EXPECT_TRUE(run->waitForLog("scheduler state: state=INACTIVE", 2s * kSlowdown)) << run->log();
}

// Settings are applied one at a time, in the order they came, each request
// answered once its own keys are applied: a later setting is neither
// overtaken by an earlier one that waits for its script, nor runs its
// script beside it.
TEST_F(ParameterTest, SettingsAreAppliedOneAtATimeInTheOrderTheyCame) {
    root.installSlowService(kTimezoneHandler, {{"restart", 0.4}});
    // A stop slower than a start: side by side, the start would end first.
    root.installSlowService(kLighttpd, {{"stop", 1.5}, {"start", 0.2}});
    startDevice();
    // The last two requests expose a wrong order: the fourth sets volume 30 behind three slow
    // restarts, the fifth sets 60. Were the fifth applied first, the volume would end at 30.
    const Lines zones = sendInOrder({R"({"timezone.config.value":"Zone/A"})", R"({"timezone.config.value":"Zone/B"})",
                                     R"({"timezone.config.value":"Zone/C"})",
                                     R"({"application.audio.volume":30,"timezone.config.value":"Zone/D"})",
                                     R"({"application.audio.volume":60})"});
    // Other operations are answered meanwhile.
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(kOk, portal.respond("METADATA_REQUEST", "null"));
    // Bounds the answer's delay while the restarts are still queued: a request that waited its
    // turn behind all the settings would come too late.
    EXPECT_LT(Clock::now() - asked, 1s * kSlowdown);
    EXPECT_EQ(Lines(5, kOk), answersTo(zones, 15s * kSlowdown)) << run->log();
    EXPECT_EQ("60", uci("application", "player_volume_percent"));
    EXPECT_EQ("Zone/D", uci("timezone", "value"));
    // Four restarts for five requests: each of the four zones differs from the one before it, and
    // the last request changes the volume only.
    EXPECT_EQ(Lines(4, std::string(kTimezoneHandler) + " [restart]"), root.effects());

    const Lines web = sendInOrder({R"({"httpd.webserver.disabled":true})"});
    // Gives the stop time to begin, so that the start arrives while the stop script is still
    // running; only then could the two run side by side.
    std::this_thread::sleep_for(50ms);
    const Lines again = sendInOrder({R"({"httpd.webserver.disabled":false})"});
    EXPECT_EQ(Lines({kOk, kOk}), answersTo({web[0], again[0]}, 10s * kSlowdown)) << run->log();
    Lines expected(4, std::string(kTimezoneHandler) + " [restart]");
    expected.push_back(std::string(kLighttpd) + " [stop]");
    expected.push_back(std::string(kLighttpd) + " [start]");
    // The effects accumulate over the test, hence the four restarts ahead of the web server's
    // lines. They are polled because the answer is not taken as proof that the script has
    // finished.
    EXPECT_TRUE(eventually([&] { return root.effects() == expected; }, 3s * kSlowdown))
        << root.readFile("/service-effects.log");
    EXPECT_EQ("false", uci("httpd", "disabled"));
}

// The value always goes out as a JSON string, so "70" and "true" also exercise the conversion from
// text. Nothing is escaped: a quote or backslash in either argument would break the message.
std::string setParameterAction(const std::string& parameter, const std::string& value) {
    return R"({"actions":[{"type":"SET_PARAMETER","parameters":{"parameter":")" + parameter + R"(","value":")" + value +
           R"("}}]})";
}

// The portal's and the schedule's actions that set a parameter wait their
// turn with the other settings: applied in the order they came, never
// beside another's script.
TEST_F(ParameterTest, AnActionsSettingWaitsBehindTheSettingsBeforeIt) {
    root.installSlowService(kTimezoneHandler, {{"restart", 2}});
    startDevice();
    const Lines before = sendInOrder({R"({"timezone.config.value":"Zone/A"})", R"({"application.audio.volume":30})"});
    // Third in line, behind the slow zone and volume 30. If the action were applied on arrival,
    // the waiting 30 would overwrite its 70.
    EXPECT_EQ(kOk, portal.respond("EXECUTE_ACTIONS", setParameterAction("application.audio.volume", "70")));
    EXPECT_EQ(Lines(2, kOk), answersTo(before, 10s * kSlowdown)) << run->log();
    // The OK to EXECUTE_ACTIONS is not taken as a sign that the setting is stored; the volume is
    // read only after an empty request has passed through the same queue.
    settled();
    EXPECT_EQ("70", uci("application", "player_volume_percent"));
}

TEST_F(ParameterTest, AnActionsWebServerSwitchIsNotOvertakenByALaterOne) {
    // A stop slower than a start: side by side, the start would end first.
    root.installSlowService(kLighttpd, {{"stop", 1.5}, {"start", 0.2}});
    startDevice();
    EXPECT_EQ(kOk, portal.respond("EXECUTE_ACTIONS", setParameterAction("httpd.webserver.disabled", "true")));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Lines{kOk}, answersTo(sendInOrder({R"({"httpd.webserver.disabled":false})"}), 10s * kSlowdown))
        << run->log();
    const Lines expected{std::string(kLighttpd) + " [stop]", std::string(kLighttpd) + " [start]"};
    EXPECT_TRUE(eventually([&] { return root.effects() == expected; }, 5s * kSlowdown))
        << root.readFile("/service-effects.log");
    EXPECT_EQ("false", uci("httpd", "disabled"));
}

// An action's script killed at its time-out puts back the zone before it,
// never over a later one that was applied and answered: `fire` runs an
// action setting "Zone/Slow", whose script hangs past its 2 s time-out.
void ParameterTest::laterZoneOutlivesATimedOutAction(const std::function<void()>& fire) {
    // The script looks for the zone in the stored package, so only Zone/Slow makes it hang for 30
    // s, well past the 2 s limit; with Zone/B it ends at once.
    root.writeFile(kTimezoneHandler,
                   "#!/bin/sh\ngrep -q Zone/Slow '" + root.file("/etc/config/timezone") + "' && sleep 30\nexit 0\n",
                   0755);
    // Started here and not through startDevice, because the short script time-out and trigger
    // interval have to be in the environment from the start. TZ=UTC lets the scheduled test
    // compute its minute in UTC.
    run = SonarcRun::withFixture(
        root, "kx2",
        {"SONARC_NET_IF=lo", "TZ=UTC", "SONARC_TIMINGS=timezone.scriptTimeout=2s,triggers.passInterval=1s"});
    ASSERT_TRUE(eventually(
        [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
        15s * kSlowdown))
        << run->describe() << portal.log();
    fire();
    ASSERT_TRUE(run->waitForLog("will set parameter='timezone.config.value' value='Zone/Slow'", 75s * kSlowdown))
        << run->log();
    // Long enough for the script to be hanging, short enough to stay within its 2 s limit, so
    // Zone/B arrives while the action is still unfinished.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Lines{kOk}, answersTo(sendInOrder({R"({"timezone.config.value":"Zone/B"})"}), 10s * kSlowdown))
        << run->log();
    ASSERT_TRUE(run->waitForLog("exception restarting tz handler. msg='timeout'", 5s * kSlowdown)) << run->log();
    // Reading the zone only after this leaves time for a late restoring of the old one to show: it
    // would have replaced Zone/B by then.
    settled();
    EXPECT_EQ("Zone/B", uci("timezone", "value"));
}

TEST_F(ParameterTest, APortalActionsTimedOutZoneDoesNotUndoALaterOne) {
    laterZoneOutlivesATimedOutAction([&] {
        EXPECT_EQ(kOk, portal.respond("EXECUTE_ACTIONS", setParameterAction("timezone.config.value", "Zone/Slow")));
    });
}

TEST_F(ParameterTest, AScheduledActionsTimedOutZoneDoesNotUndoALaterOne) {
    laterZoneOutlivesATimedOutAction([&] {
        // The next minute at least a few seconds ahead, in UTC: a single point.
        const std::time_t at = (std::time(nullptr) + 3 * kSlowdown) / 60 * 60 + 60;
        // Without slowdown the point lies 4 to 63 s ahead. At second 56 the sum is 59 and rounds
        // to the coming minute, 4 s away; at second 57 it reaches 60 and the minute after is
        // taken, 63 s away. Both fit in the 75 s the helper waits for the action.
        std::tm t{};
        gmtime_r(&at, &t);
        // tm counts months from 0 and years from 1900, so both are shifted to calendar numbers;
        // the trigger takes all its numbers as strings.
        const std::string trigger =
            R"({"type":"SINGLE_TIME_PATTERN","scope":"s","parameters":{"startMin":")" + std::to_string(t.tm_min) +
            R"(","startHour":")" + std::to_string(t.tm_hour) + R"(","triggerCount":"1","startDay":")" +
            std::to_string(t.tm_mday) + R"(","startMonth":")" + std::to_string(t.tm_mon + 1) + R"(","startYear":")" +
            std::to_string(t.tm_year + 1900) + R"("},"action":)" +
            R"({"type":"SET_PARAMETER","parameters":{"parameter":"timezone.config.value","value":"Zone/Slow"}}})";
        EXPECT_EQ(kOk, portal.respond("SET_TRIGGERS", R"({"scope":"s","version":1,"triggers":[)" + trigger + "]}"));
    });
}

// A reset of the configuration comes after the settings sent before it.
TEST_F(ParameterTest, ResetConfigWaitsBehindTheSettingsBeforeIt) {
    // Keeps the queue busy so that the volume and the reset both arrive while the zone's script is
    // running.
    root.installSlowService(kTimezoneHandler, {{"restart", 2}});
    // The restore script notes the volume it finds stored.
    root.writeFile("/usr/bin/korvel-restore-defaults.sh",
                   "#!/bin/sh\ngrep player_volume_percent '" + root.file("/etc/config/application") + "' >> '" +
                       root.file("/reset-saw") + "'\necho done >> '" + root.file("/reset-saw") + "'\n",
                   0755);
    startDevice();
    const Lines settings = sendInOrder({R"({"timezone.config.value":"Zone/A"})"});
    std::this_thread::sleep_for(200ms);
    const Lines volume = sendInOrder({R"({"application.audio.volume":30})"});
    std::this_thread::sleep_for(200ms);
    const std::string reset = send("RESET_CONFIG", "null");
    EXPECT_EQ(Lines{kOk}, answersTo({reset}, 10s * kSlowdown, "RESET_CONFIG")) << run->log();
    // The short limit is deliberate: once the reset is answered, the settings sent before it
    // should have been answered already.
    EXPECT_EQ((Lines{kOk, kOk}), answersTo({settings[0], volume[0]}, 1s)) << run->log();
    // The restore script may outlast the answer to the reset, so the test waits for its closing
    // "done" before comparing the whole file.
    ASSERT_TRUE(eventually([&] { return root.readFile("/reset-saw").find("done") != std::string::npos; }, 5s))
        << run->log();
    EXPECT_EQ("\toption player_volume_percent '30'\ndone\n", root.readFile("/reset-saw"));
}

TEST_F(ParameterTest, ServerTimeSetsTheClockWhenMoreThanTwoSecondsOff) {
    startDevice();
    const std::string levels = portal.respond("LOGGER_CONTROL", R"({"config":{"api":"debug"}})");
    // Only the beginning of the answer is compared; text after the OK is accepted.
    EXPECT_EQ(0u, levels.find(kOk)) << levels;
    EXPECT_EQ(kOk, set(R"({"serverTime":)" + std::to_string(serverTime(1000)) + "}"));
    EXPECT_EQ(Lines{}, clockCalls());
    // The margins allow for the way to the device: 3000 ms is still 2.8 s off after 200 ms of
    // travel, over the limit of two, while the 1000 ms above only comes closer to zero. The value
    // is kept because the expected clock call is derived from it.
    const Poco::Int64 ahead = serverTime(3000);
    EXPECT_EQ(kOk, set(R"({"serverTime":)" + std::to_string(ahead) + "}"));
    EXPECT_EQ(Lines{"clock " + std::to_string(ahead / 1000)}, clockCalls());
    EXPECT_EQ(1, logged("setting system time. \nold time: "));
    // A negative time is answered OK yet leaves the clock alone; the count of calls stays at one.
    EXPECT_EQ(kOk, set(R"({"serverTime":-1})"));
    EXPECT_TRUE(run->waitForLog("ignoring invalid serverTime: -1", 2s)) << run->log();
    EXPECT_EQ(1u, clockCalls().size());
}

TEST_F(ParameterTest, SettingsThatCannotBeStoredAreErrors) {
    root.remove("/etc/config/timezone");
    // A directory where the package file should be makes storing fail whatever the rights of the
    // user running the test.
    std::filesystem::create_directories(root.file("/etc/config/timezone"));
    startDevice();
    EXPECT_EQ(R"({"message":"I/O Error","result":"ERROR"})", set(R"({"timezone.config.value":"Europe/Berlin"})"));
    // The handler is expected to be restarted even though the zone could not be stored.
    EXPECT_EQ(Lines{std::string(kTimezoneHandler) + " [restart]"}, newRuns());

    // Replaced only now, with sonarc connected: this package holds the portal's address, which
    // start-up needs.
    root.remove("/etc/config/application");
    std::filesystem::create_directories(root.file("/etc/config/application"));
    EXPECT_EQ(R"({"message":"I/O Error","result":"ERROR"})", set(R"({"application.audio.volume":30})"));
    EXPECT_EQ(1, logged("failed to store volume: "));
    EXPECT_EQ(kOk, portal.respond("METADATA_REQUEST", "null"));
}

TEST_F(ParameterTest, LegacySettingsActOnChanges) {
    startDevice();
    // The flags differ in form: chimeIP comes as text, and webinterfaceEnabled has the opposite
    // sense of the stored option, so false is stored as disabled "true".
    const std::string message = R"({"timeZone":"Europe/Berlin","chimeIP":"true","webinterfaceEnabled":false})";
    legacy(message);
    EXPECT_EQ("Europe/Berlin", uci("timezone", "value"));
    EXPECT_EQ("true", uci("chime_ip", "enabled"));
    EXPECT_EQ("true", uci("httpd", "disabled"));
    Lines runs = newRuns();
    // Sorted because the order of the two scripts within one message is not part of what is
    // tested.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ((Lines{std::string(kLighttpd) + " [stop]", std::string(kTimezoneHandler) + " [restart]"}), runs);
    legacy(message);
    EXPECT_EQ(Lines{}, newRuns());

    legacy(R"({"enableUsbTracks":true})");
    EXPECT_EQ(1, logged("enable usb tracks changed from false to true"));
    EXPECT_EQ("true", uci("application", "enable_usb_tracks"));

    // Unknown keys: the handler says nothing at INFO or above (the player goes on logging).
    const std::size_t before = run->log().size();
    legacy(R"({"color":"red","volume":3})");
    // Looks only at what was logged after the message was sent, since earlier messages of this
    // test may have left [api] lines.
    const std::string after = run->log().substr(before);
    EXPECT_EQ(std::string::npos, after.find("[api]")) << after;
}

TEST_F(ParameterTest, LegacyV3ServerTimeSetsTheClockOnceUnlessAMinuteOff) {
    startDevice();
    const Poco::Int64 near = serverTime(1000);
    legacy(R"({"serverTime":)" + std::to_string(near) + "}");
    EXPECT_EQ(Lines{"clock " + std::to_string(near / 1000)}, clockCalls());
    EXPECT_EQ(1, logged("setting system time. Was already set: NO\nold time: "));
    // One second off again, but the clock has been set once by now, so no second call is expected.
    legacy(R"({"serverTime":)" + std::to_string(serverTime(1000)) + "}");
    EXPECT_EQ(1u, clockCalls().size());
    // Just over the minute: the message has less than a second to arrive before the difference
    // falls to 60 s.
    const Poco::Int64 far = serverTime(61000);
    legacy(R"({"serverTime":)" + std::to_string(far) + "}");
    EXPECT_EQ((Lines{"clock " + std::to_string(near / 1000), "clock " + std::to_string(far / 1000)}), clockCalls());
    EXPECT_EQ(1, logged("setting system time. Was already set: YES\nold time: "));
}

TEST_F(ParameterTest, LegacyFirmwareAsTextEndsTheMessage) {
    startDevice();
    legacy(R"({"firmware":"x","enableUsbTracks":true})");
    EXPECT_EQ(1, logged("exception processing json data field='firmware'. code="));
    EXPECT_EQ(0, logged("enable usb tracks changed"));
    // The same setting sent alone still changes from false to true, which shows that the failed
    // message had not applied it.
    legacy(R"({"enableUsbTracks":true})");
    EXPECT_EQ(1, logged("enable usb tracks changed from false to true"));
}

TEST_F(ParameterTest, LegacyV2AppliesTheAudioLevel) {
    // Set before sonarc starts, so that its first ANNOUNCE already meets version 2.
    portal.setBehaviour(R"({"apiVersion":2})");
    startDevice();
    // Requests of version 2 are refused until ANNOUNCE has selected it.
    ASSERT_TRUE(eventually([&] { return portal.respond("METADATA_REQUEST", "null") == kOk; }, 15s * kSlowdown))
        << run->log();
    legacy(R"({"audioLevel":40})");
    EXPECT_EQ("40", uci("application", "player_volume_percent"));
    EXPECT_EQ(1, logged("volume changed from 0 to 40"));
    // In this version a negative time is an error that ends the message, so the firmware behind it
    // is not looked at; SET_PARAMETER with the same value ignores it and answers OK.
    legacy(R"({"serverTime":-1,"firmware":{"version":"6.3.0","imageUrl":"http://127.0.0.1:9/fw"}})");
    EXPECT_EQ(1, logged("exception processing json data field='serverTime'. code="));
    EXPECT_EQ(0, logged("firmware field changed"));
}

/// The legacy firmware announcement reaches the updater: an nginx serves the image.
TEST_F(ParameterTest, LegacyFirmwareReachesTheUpdateClientOnce) {
    vela::test::TestCertificates certs{dir.path()};
    dir.makeDirectory("www");
    const std::string image = dir.file("www/fw-6.3.0.tar");
    // Random content gives the image a digest of its own, so a matching line in the update
    // client's log shows that this very file arrived whole.
    ASSERT_EQ(0, vela::test::runProgram({"/usr/bin/head", "-c", "1048576", "/dev/urandom"}, image));
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(vela::test::readTextFile(image));
    const std::string digest = Poco::DigestEngine::digestToHex(engine.digest());
    const auto nginx = vela::test::startNginx(dir, certs, "    location /fw/ { alias @DIR@/www/; }\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/fw/fw-6.3.0.tar";
    root.installUpdateClient();
    root.installStandIn("/sbin/reboot");
    startDevice();

    const std::string message = R"({"firmware":{"version":"6.3.0","imageUrl":")" + url + R"("}})";
    legacy(message);
    ASSERT_TRUE(eventually([&] { return root.readFile("/update-client.log") == digest + "\n"; }, 15s * kSlowdown))
        << run->describe();
    // An identical announcement is no change. The 6.2.1 after it is one and is logged as such, but
    // must not start another download, which gives two changes and one download in the counts
    // below.
    legacy(message);
    legacy(R"({"firmware":{"version":"6.2.1","imageUrl":")" + url + R"("}})");
    EXPECT_TRUE(run->waitForLog("from '6.3.0' to '6.2.1'", 2s)) << run->log();
    // A second download would need time to show; checking at once could pass too early.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(2, logged("firmware field changed:"));
    EXPECT_EQ(1, logged("downloading '"));
    EXPECT_EQ(digest + "\n", root.readFile("/update-client.log"));
}

const sonarc::test::Mount& kA = sonarc::test::kMountA;

class ParameterHeardTest : public ::testing::Test, protected sonarc::test::PlayingDevice {};

TEST_F(ParameterHeardTest, HalfTheVolumeLowersTheToneBy27Point5Db) {
    feed({kA});
    configure(url(kA));
    writeList({channelJson(kA)});
    writeCurrent(channelJson(kA));
    start();
    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    // Lets the tone settle before the reference level is taken, so the start of playback does not
    // distort it.
    std::this_thread::sleep_for(2s);
    const double full = levelNow(kA.hz);
    // Sound does not depend on the portal being connected, so the connection is awaited separately
    // before the request.
    ASSERT_TRUE(eventually([&] { return portal.deviceConnected(); }, 15s * kSlowdown));
    EXPECT_EQ(kOk, portal.respond("SET_PARAMETER", R"({"application.audio.volume":50})"));
    // Measured against the level heard before, not a fixed one: from -24 dB the target would be
    // -51.5 dB, give or take 1 dB. Polled, as the recording takes a while to reflect the new
    // volume.
    EXPECT_TRUE(
        eventually([&] { return std::abs(levelNow(kA.hz) - (full - 27.5)) <= 1.0; }, 5s * kSlowdown, kLevelPoll))
        << "full " << full << " now " << levelNow(kA.hz);
    const vela::test::ExitStatus status = stop();
    EXPECT_TRUE(status.exitedWith(0)) << status.describe();
}

} // namespace
