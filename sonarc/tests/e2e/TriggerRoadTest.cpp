// ctest-labels: e2e
// ctest-timeout: 600
// ctest-long: TriggerRoadTest.ATriggerFiresOnTheRealPassAndComesBackAfterARestart
// ctest-long: TriggerRoadTest.TwentyKillsDuringRewritesLeaveAWholeSchedule
// ctest-long: TriggerRoadTest.SpringForwardOnTheRealPass
// The device's own schedule against a running sonarc: triggers from the
// portal fire their actions on time, survive restarts and hard kills, and
// hold across a daylight-saving change on a clock faked by libfaketime.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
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

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const char* const kTriggersFile = "/mnt/data/conf/triggers.json";
// Half-hour offset, no daylight saving: local minutes are easy to name.
const char* const kZone = "TZ=Asia/Kolkata";
const std::time_t kZoneOffset = 5 * 3600 + 1800;
// The engine's pass in the device (the time seam's default) and the short
// one of most tests: a pass only marks time between evaluations.
constexpr std::chrono::seconds kRealPass{10};
constexpr std::chrono::seconds kShortPass{1};

/// The environment of a device in `zone` whose engine passes every `pass`.
std::vector<std::string> deviceEnvironment(const std::string& zone, std::chrono::seconds pass) {
    std::vector<std::string> environment{"SONARC_NET_IF=lo", zone};
    if (pass != kRealPass) {
        environment.push_back("SONARC_TIMINGS=triggers.passInterval=" + std::to_string(pass.count()) + "s");
    }
    return environment;
}

std::string channelJson(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"Channel )" + id + R"(","mainUrl":"http://127.0.0.1:9/)" + id +
           R"(","fallbackUrl":"http://127.0.0.1:9/fb-)" + id + R"("})";
}

std::string setChannel(const std::string& id) {
    return R"({"type":"SET_CHANNEL","parameters":{"channelId":")" + id + R"("}})";
}

/// A SINGLE_TIME_PATTERN at the local time whose fields gmtime gives for `local`.
std::string singleAt(const std::string& scope, std::time_t local, const std::string& action) {
    std::tm t{};
    gmtime_r(&local, &t);
    return R"({"type":"SINGLE_TIME_PATTERN","scope":")" + scope + R"(","parameters":{"startMin":")" +
           std::to_string(t.tm_min) + R"(","startHour":")" + std::to_string(t.tm_hour) +
           R"(","triggerCount":"1","startDay":")" + std::to_string(t.tm_mday) + R"(","startMonth":")" +
           std::to_string(t.tm_mon + 1) + R"(","startYear":")" + std::to_string(t.tm_year + 1900) + R"("},"action":)" +
           action + "}";
}

std::string message(const std::string& scope, std::uint64_t version, const std::string& triggers) {
    return R"({"scope":")" + scope + R"(","version":)" + std::to_string(version) + R"(,"triggers":[)" + triggers + "]}";
}

/// sonarc with the channels A, B and C (A current, URLs that lead nowhere),
/// connected to the simulator.
class TriggerRoadTest : public ::testing::Test {
protected:
    TriggerRoadTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption playback_url 'http://127.0.0.1:9/A'\n"
                                            "\toption failover_url 'http://127.0.0.1:9/fb-A'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n");
        root.writeFile("/mnt/data/conf/channel_list.json", R"({"version":1,"channels":[)" + channelJson("A") + "," +
                                                               channelJson("B") + "," + channelJson("C") + "]}");
        root.writeFile("/mnt/data/conf/current_channel.json",
                       R"({"version":1,"currentChannel":)" + channelJson("A") + "}");
    }
    ~TriggerRoadTest() override {
        if (run) {
            stopDevice();
        }
    }

    void startDevice(const std::vector<std::string>& environment = deviceEnvironment(kZone, kShortPass)) {
        run = SonarcRun::withFixture(root, "kx2", environment);
        const bool answered = eventually(
            [&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200; },
            15s * kSlowdown);
        if (!answered) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
    }
    void stopDevice() {
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }
    /// The CHANNEL_CHANGED reports so far, as compact JSON of their data.
    std::vector<std::string> channelReports() const {
        std::vector<std::string> reports;
        for (const auto& report : portal.received("CHANNEL_CHANGED")) {
            reports.push_back(vela::jsonToString(report->getObject("data"), 0));
        }
        return reports;
    }
    Poco::JSON::Object::Ptr storedFile() const { return vela::jsonParse(root.readFile(kTriggersFile)); }

    /// A single time point at the next local minute fires its action once,
    /// within a pass, and the schedule comes back after a restart.
    void firesOnceAndComesBack(std::chrono::seconds pass) {
        const std::vector<std::string> environment = deviceEnvironment(kZone, pass);
        startDevice(environment);
        // The next local minute that is a few seconds ahead: the point must lie
        // after the pass that sees the new trigger first.
        const std::time_t nowUtc = std::time(nullptr);
        const std::time_t local = nowUtc + kZoneOffset;
        const std::time_t targetLocal = ((local + 3 * kSlowdown) / 60 + 1) * 60;
        const std::time_t targetUtc = targetLocal - kZoneOffset;
        const std::string data = message("s", 7, singleAt("s", targetLocal, setChannel("B")));

        const Clock::time_point sent = Clock::now();
        EXPECT_EQ(portal.respond("SET_TRIGGERS", data), R"({"result":"OK"})");
        EXPECT_LT(Clock::now() - sent, 1s * kSlowdown);
        Poco::JSON::Object::Ptr stored = storedFile();
        ASSERT_FALSE(stored.isNull()) << root.readFile(kTriggersFile);
        EXPECT_EQ(stored->getObject("scopeVersions")->getValue<int>("s"), 7);

        EXPECT_TRUE(portal.received("CHANNEL_CHANGED").empty());
        // Fired within a pass of the point, with some time to report it.
        const std::chrono::seconds latest = pass + 2s * kSlowdown;
        const auto deadline = std::chrono::system_clock::from_time_t(targetUtc) + latest;
        while (portal.arrivals("CHANNEL_CHANGED").empty() && std::chrono::system_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        const auto arrivals = portal.arrivals("CHANNEL_CHANGED");
        ASSERT_EQ(arrivals.size(), 1u) << run->describe();
        EXPECT_EQ(vela::jsonToString(arrivals[0].message->getObject("data"), 0),
                  R"({"channelId":"B","reason":"ACTION_EXECUTED"})");
        EXPECT_GE(arrivals[0].time, static_cast<double>(targetUtc));
        EXPECT_LE(arrivals[0].time, static_cast<double>(targetUtc + latest.count()));
        // Not again on the passes that follow.
        std::this_thread::sleep_for(pass + 2s);
        EXPECT_EQ(channelReports().size(), 1u);

        stopDevice();
        startDevice(environment);
        EXPECT_TRUE(run->waitForLog("finished loading triggers. total=1 good=1 bad=0", 5s)) << run->describe();
        EXPECT_EQ(portal.respond("SET_TRIGGERS", data), R"({"message":"no changes detected","result":"OK"})");
    }

    void killsDuringRewrites(int kills);
    void springForward(std::chrono::seconds pass);

    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(TriggerRoadTest, ATriggerFiresOnceAndComesBackAfterARestart) {
    firesOnceAndComesBack(kShortPass);
}

TEST_F(TriggerRoadTest, ATriggerFiresOnTheRealPassAndComesBackAfterARestart) {
    firesOnceAndComesBack(kRealPass);
}

TEST_F(TriggerRoadTest, AMessageOfTwoScopesIsRefused) {
    startDevice();
    const std::time_t later = std::time(nullptr) + kZoneOffset + 3600;
    const std::string data =
        message("s", 3, singleAt("s", later, setChannel("B")) + "," + singleAt("t", later, setChannel("C")));
    EXPECT_EQ(portal.respond("SET_TRIGGERS", data),
              R"({"code":"INVALID_VALUE","message":"multiple trigger scopes in message","result":"ERROR"})");
    EXPECT_FALSE(root.exists(kTriggersFile));
}

TEST_F(TriggerRoadTest, AStopSignalEndsATriggerFiringEveryTwoSeconds) {
    startDevice();
    // Every 2 s of the whole day, each day; the run starts at local midnight.
    const std::string everyTwoSeconds =
        R"({"type":"WEEKLY_TIME_PATTERN","scope":"s","parameters":{"startMin":"0","startHour":"0",)"
        R"("triggerCount":"43200","triggerInterval":"2","repeatDaysOfWeek":"SUN,MON,TUE,WED,THU,FRI,SAT"},)"
        R"("action":)" +
        setChannel("B") + "}";
    EXPECT_EQ(portal.respond("SET_TRIGGERS", message("s", 1, everyTwoSeconds)), R"({"result":"OK"})");
    // Each firing looks for the next point: three lines are two firings.
    auto pointsFound = [&] {
        const std::string log = run->log();
        std::size_t count = 0;
        for (auto at = log.find("trigger point was found"); at != std::string::npos;
             at = log.find("trigger point was found", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return pointsFound() >= 3; }, 10s * kSlowdown)) << run->describe();
    // Anywhere in the trigger's cycle, on a pass or between two.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::random_device{}() % 2000));
    const Clock::time_point start = Clock::now();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(30s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_NE(run->log().find("clearing triggers..."), std::string::npos);
    EXPECT_NE(run->log().find("worker thread is stopped. All done!"), std::string::npos) << run->describe();
    run.reset();
}

// Kills at random moments of bursts of rewrites: the file always holds one
// whole schedule that was sent, and it loads without loss.
void TriggerRoadTest::killsDuringRewrites(int kills) {
    const std::time_t later = std::time(nullptr) + kZoneOffset + 7200;
    const std::vector<std::string> sets = {
        singleAt("s", later, setChannel("B")),
        singleAt("s", later + 60, setChannel("C")) + "," + singleAt("s", later + 120, setChannel("A")) + "," +
            R"({"type":"WEEKLY","scope":"s","parameters":{"weekDay":"TUE","hour":"9","minute":"5"},"action":)" +
            setChannel("B") + "}",
    };
    // The stored form of each set, as the device writes it.
    std::vector<std::string> storedSets;
    std::uint64_t version = 1;
    startDevice();
    for (const std::string& set : sets) {
        ASSERT_EQ(portal.respond("SET_TRIGGERS", message("s", version++, set)), R"({"result":"OK"})");
        storedSets.push_back(vela::jsonToString(storedFile()->getArray("triggers"), 0));
    }

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int kill = 1; kill <= kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        std::atomic<bool> stopBurst{false};
        std::thread burst([&] {
            for (std::size_t i = 0; !stopBurst; ++i) {
                portal.request("SET_TRIGGERS", message("s", version++, sets[i % 2]), 1000);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
        run->process().sendSignal(SIGKILL);
        run->waitForExit(10s);
        stopBurst = true;
        burst.join();

        const Poco::JSON::Object::Ptr stored = storedFile();
        ASSERT_FALSE(stored.isNull()) << root.readFile(kTriggersFile);
        const std::string triggers = vela::jsonToString(stored->getArray("triggers"), 0);
        EXPECT_TRUE(triggers == storedSets[0] || triggers == storedSets[1]) << triggers;
        run.reset();
        // A fresh log: this run's lines only, and no rotation in the middle.
        root.remove("/var/log/sonarc.log");
        startDevice();
        const std::size_t count = triggers == storedSets[0] ? 1 : 3;
        EXPECT_TRUE(run->waitForLog("finished loading triggers. total=" + std::to_string(count) +
                                        " good=" + std::to_string(count) + " bad=0",
                                    5s))
            << run->describe();
    }
}

TEST_F(TriggerRoadTest, AKillDuringRewritesLeavesAWholeSchedule) {
    killsDuringRewrites(3);
}

TEST_F(TriggerRoadTest, TwentyKillsDuringRewritesLeaveAWholeSchedule) {
    killsDuringRewrites(20);
}

/// The environment of a clock faked from `timestampFile` in Berlin.
std::vector<std::string> fakedBerlinClock(const std::string& timestampFile, std::chrono::seconds pass) {
    std::vector<std::string> environment = deviceEnvironment("TZ=Europe/Berlin", pass);
    environment.insert(environment.end(), {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                                           "FAKETIME_TIMESTAMP_FILE=" + timestampFile, "FAKETIME_NO_CACHE=1",
                                           "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    if (vela::test::kSanitized && !vela::test::kThreadSanitized) {
        // The preloaded library comes ahead of the address sanitizer's runtime.
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                              "verify_asan_link_order=0");
    }
    return environment;
}

// Spring forward in Berlin: 02:00 CET becomes 03:00 CEST. A daily 02:30 does
// not exist that day and fires at 03:00; the weekly 03:01 fires once; the
// offset change is no clock jump. A real jump then skips a point.
void TriggerRoadTest::springForward(std::chrono::seconds pass) {
    // The faked clock starts far enough before the change for the device to
    // start and pass over the new triggers once in winter time.
    const int lead = 10 * kSlowdown + 2 * static_cast<int>(pass.count());
    const int fromTwo = 3600 - lead;
    char start[64];
    std::snprintf(start, sizeof start, "@2024-03-31 01:%02d:%02d\n", fromTwo / 60, fromTwo % 60);
    const std::string timestampFile = dir.path() + "/faketime";
    std::ofstream(timestampFile) << start;
    auto wallNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double started = wallNow();
    startDevice(fakedBerlinClock(timestampFile, pass));
    const double fakeThree = started + lead;
    const std::string triggers =
        R"({"type":"WEEKLY","scope":"ft","parameters":{"weekDay":"SUN","hour":"3","minute":"1"},"action":)" +
        setChannel("B") +
        R"(},{"type":"WEEKLY_TIME_PATTERN","scope":"ft","parameters":{"startMin":"30","startHour":"2",)"
        R"("triggerCount":"1","repeatDaysOfWeek":"SUN,MON,TUE,WED,THU,FRI,SAT"},"action":)" +
        setChannel("C") +
        R"(},{"type":"SINGLE_TIME_PATTERN","scope":"ft","parameters":{"startMin":"30","startHour":"3",)"
        R"("triggerCount":"1","startDay":"31","startMonth":"3","startYear":"2024"},"action":)" +
        setChannel("A") + "}";
    ASSERT_EQ(portal.respond("SET_TRIGGERS", message("ft", 1, triggers)), R"({"result":"OK"})");
    ASSERT_LT(wallNow() + static_cast<double>(pass.count()), fakeThree) << "set after the change: " << run->describe();

    const double latest = static_cast<double>(pass.count()) + 15.0;
    ASSERT_TRUE(eventually([&] { return channelReports().size() >= 2; }, 70s + pass + 20s * kSlowdown))
        << run->describe();
    const auto arrivals = portal.arrivals("CHANNEL_CHANGED");
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(vela::jsonToString(arrivals[0].message->getObject("data"), 0),
              R"({"channelId":"C","reason":"ACTION_EXECUTED"})");
    EXPECT_GE(arrivals[0].time, fakeThree - 1.0);
    EXPECT_LE(arrivals[0].time, fakeThree + latest);
    EXPECT_EQ(vela::jsonToString(arrivals[1].message->getObject("data"), 0),
              R"({"channelId":"B","reason":"ACTION_EXECUTED"})");
    EXPECT_GE(arrivals[1].time, fakeThree + 59.0);
    EXPECT_LE(arrivals[1].time, fakeThree + 60.0 + latest);
    EXPECT_NE(run->log().find("local time offset changed. difference=60 minutes."), std::string::npos)
        << run->describe();
    EXPECT_EQ(run->log().find("time jump detected"), std::string::npos) << run->describe();

    // One hour ahead, over the point at 03:30.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int sinceThree = static_cast<int>(now - fakeThree) + 3600;
    char jumped[64];
    std::snprintf(jumped, sizeof jumped, "@2024-03-31 %02d:%02d:%02d\n", 3 + sinceThree / 3600, sinceThree % 3600 / 60,
                  sinceThree % 60);
    std::ofstream(timestampFile) << jumped;
    EXPECT_TRUE(run->waitForLog("time jump detected. difference=60 minutes", 15s)) << run->describe();
    // Passes after the jump leave the skipped point alone too.
    std::this_thread::sleep_for(2 * pass + 5s);
    EXPECT_EQ(channelReports().size(), 2u) << run->describe();
}

TEST_F(TriggerRoadTest, SpringForwardFiresEveryPointOnceAndAJumpSkips) {
    springForward(kShortPass);
}

TEST_F(TriggerRoadTest, SpringForwardOnTheRealPass) {
    springForward(kRealPass);
}

} // namespace
