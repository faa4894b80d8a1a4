// ctest-labels: e2e
// ctest-timeout: 400
// ctest-long: StatusReportsTest.MinuteReportsComeEveryMinuteAtTheRealPeriod
// ctest-long: StatusReportsTest.ASilentPortalNeverHoldsTheLoopAtTheRealPeriod
// STATUS_REPORT from a running sonarc as the portal simulator receives it: on
// connect, on change, every minute; and a main loop that no report, no
// silent portal and no hanging wifi tool can hold.
#include "PlayingDevice.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::Mount;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;
using Keys = std::vector<std::string>;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const Mount& kA = sonarc::test::kMountA;
const Mount& kB = sonarc::test::kMountB;
const char* const kNamesFile = "/tmp/sonarc/logging_names.txt";
const char* const kToolRun = "exec korvel-wifi-status --json wlan0";
// Nothing listens there.
const std::string kDeadFallbackA = "http://127.0.0.1:9/fb-a";
const std::string kDeadFallbackB = "http://127.0.0.1:9/fb-b";
// The device's status period. The gate runs shorter ones, each still well
// above a status pass (a report's 2 s time-out, the wifi tool's 5 s).
constexpr std::chrono::seconds kMinute = 60s;

double seconds(std::chrono::seconds value) {
    return static_cast<double>(value.count());
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string text(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    return object->has(key) ? object->getValue<std::string>(key) : "<absent>";
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Keys sorted(Keys keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

/// A STATUS_REPORT's data and its arrival, wall time.
struct Report {
    double time;
    Poco::JSON::Object::Ptr data;
};

/// The names file's rewrites as seen every 50 ms: the loop's heartbeat.
class Heartbeat {
public:
    explicit Heartbeat(std::string path) : path(std::move(path)) {}

    /// Waits for the first write (made just before the loop starts).
    bool waitForStart(std::chrono::milliseconds timeout) {
        if (!eventually([&] { return inode() != 0; }, timeout)) {
            return false;
        }
        loopStart = Clock::now();
        loopStartWall = wallNow();
        lastInode = inode();
        lastChange = loopStart;
        return true;
    }
    /// Samples until `until`, calling `each` on every sample.
    template <typename Each> void watchUntil(Clock::time_point until, Each each) {
        while (Clock::now() < until) {
            const ino_t now = inode();
            if (now != 0 && now != lastInode) {
                longest = std::max(longest, Clock::now() - lastChange);
                lastChange = Clock::now();
                lastInode = now;
            }
            each();
            std::this_thread::sleep_for(50ms);
        }
    }
    /// Seconds since the loop started.
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - loopStart).count(); }
    double sinceStart(double wallTime) const { return wallTime - loopStartWall; }

    Clock::time_point loopStart;
    double loopStartWall = 0.0;
    Clock::duration longest{};

private:
    ino_t inode() const {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    std::string path;
    ino_t lastInode = 0;
    Clock::time_point lastChange;
};

class StatusReportsTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~StatusReportsTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    std::vector<Report> reports(const std::string& kind = "") const {
        std::vector<Report> found;
        for (const auto& arrival : portal.arrivals("STATUS_REPORT")) {
            const Poco::JSON::Object::Ptr data = arrival.message->getObject("data");
            if (kind.empty() || text(data, "reportType") == kind) {
                found.push_back({arrival.time, data});
            }
        }
        return found;
    }
    /// The first report after the first `skipped` ones that `matches`.
    template <typename Matches>
    std::optional<Report> waitForReport(std::size_t skipped, std::chrono::milliseconds timeout, Matches matches) {
        std::optional<Report> found;
        eventually(
            [&] {
                const std::vector<Report> all = reports();
                for (std::size_t i = skipped; i < all.size() && !found; ++i) {
                    if (matches(all[i].data)) {
                        found = all[i];
                    }
                }
                return found.has_value();
            },
            timeout);
        return found;
    }
    double announceTime(std::size_t n) const {
        const auto announces = portal.arrivals("ANNOUNCE");
        return announces.size() >= n ? announces[n - 1].time : 0.0;
    }
    int toolRuns() const {
        const auto calls = root.calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), kToolRun));
    }
    int logCount(const std::string& line) const {
        const std::string log = run->log();
        int count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        return count;
    }
    /// SONARC_TIMINGS putting the status reports and the wifi tool's runs
    /// every `period`; nothing for the device's own minute.
    static std::vector<std::string> statusTimings(std::chrono::seconds period) {
        if (period == kMinute) {
            return {};
        }
        const std::string value = std::to_string(period.count()) + "s";
        return {"SONARC_TIMINGS=status.period=" + value + ",status.wifiPeriod=" + value};
    }
    /// Starts sonarc on the root without a player's environment.
    void startSilent(std::chrono::seconds period) {
        std::vector<std::string> environment{"SONARC_NET_IF=lo"};
        for (const std::string& variable : statusTimings(period)) {
            environment.push_back(variable);
        }
        run = SonarcRun::withFixture(root, "kx1", environment);
    }
    void minuteReportsComeEveryPeriod(std::chrono::seconds period);
    void silentPortalNeverHoldsTheLoop(std::chrono::seconds period);

    /// A device that plays nothing, with `schedule` when given.
    void configureSilent(const std::string& schedule = "") const {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url '" +
                                                portal.url() +
                                                "'\n"
                                                "\toption playback_url 'http://127.0.0.1:9/a'\n" +
                                                (schedule.empty() ? "" : "\toption schedule '" + schedule + "'\n"));
    }
};

// onConnect follows every ANNOUNCE with the whole status; a channel switch
// is reported at once, and what plays once it plays.
TEST_F(StatusReportsTest, ConnectAndChangeReportsFollowTheDevice) {
    feed({kA, kB});
    configure(url(kA));
    writeList({channelJson(kA, "", kDeadFallbackA), channelJson(kB, "", kDeadFallbackB)});
    writeCurrent(channelJson(kA, "", kDeadFallbackA));
    run = SonarcRun::withFixture(root, "kx1", {"SONARC_NET_IF=lo", "TZ=Europe/Berlin"});

    const auto isConnect = [](const Poco::JSON::Object::Ptr& data) { return text(data, "reportType") == "onConnect"; };
    const std::optional<Report> connect = waitForReport(0, 20s * kSlowdown, isConnect);
    ASSERT_TRUE(connect) << run->describe();
    EXPECT_LE(connect->time - announceTime(1), 3.0);
    const Keys keys = {"upTime",           "timeZone",
                       "firmwareVersion",  "portalUrl",
                       "chimeIP",          "ipAddress",
                       "localTime",        "macAddress",
                       "systemTime",       "priorityStream",
                       "mainStream",       "fallbackStream",
                       "activeResource",   "webSocketReconnect",
                       "bufferLevel",      "bufferPercent",
                       "scheduleStatus",   "storageInUse",
                       "storageAvailable", "activeStream",
                       "channelId",        "channelChangedTimestamp",
                       "volume",           "volumeChangedTimestamp",
                       "wifiStatus",       "reportType"};
    Keys names;
    connect->data->getNames(names);
    EXPECT_EQ(sorted(names), sorted(keys));
    EXPECT_TRUE(connect->data->get("upTime").isInteger());
    EXPECT_TRUE(connect->data->isObject("wifiStatus"));
    EXPECT_EQ(text(connect->data, "firmwareVersion"), "6.2.1");
    EXPECT_EQ(text(connect->data, "portalUrl"), portal.url());
    EXPECT_EQ(text(connect->data, "macAddress"), "00:00:00:00:00:00");
    EXPECT_EQ(text(connect->data, "ipAddress"), "127.0.0.1");
    EXPECT_EQ(text(connect->data, "mainStream"), url(kA));
    EXPECT_EQ(text(connect->data, "fallbackStream"), kDeadFallbackA);
    EXPECT_EQ(text(connect->data, "channelId"), "A");
    EXPECT_EQ(text(connect->data, "volume"), "100");
    EXPECT_EQ(text(connect->data, "chimeIP"), "false");
    EXPECT_EQ(text(connect->data, "timeZone"), "UTC");
    const std::string local = text(connect->data, "localTime");
    EXPECT_TRUE(endsWith(local, "+01:00") || endsWith(local, "+02:00")) << local;
    EXPECT_TRUE(endsWith(text(connect->data, "systemTime"), "Z")) << text(connect->data, "systemTime");

    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    ASSERT_TRUE(waitForReport(0, 5s * kSlowdown, [&](const Poco::JSON::Object::Ptr& data) {
        return text(data, "reportType") == "onChange" && text(data, "activeStream") == url(kA);
    })) << run->describe();

    // The local API's switch.
    const std::size_t before = reports().size();
    EXPECT_EQ("200", put(R"({"id":"B"})"));
    const std::optional<Report> streams =
        waitForReport(before, 2s * kSlowdown, [&](const Poco::JSON::Object::Ptr& data) {
            return text(data, "reportType") == "onChange" && data->has("mainStream");
        });
    ASSERT_TRUE(streams) << run->describe();
    EXPECT_EQ(text(streams->data, "mainStream"), url(kB));
    EXPECT_EQ(text(streams->data, "fallbackStream"), kDeadFallbackB);
    const std::optional<Report> playing =
        waitForReport(before, 25s * kSlowdown, [&](const Poco::JSON::Object::Ptr& data) {
            return text(data, "reportType") == "onChange" && text(data, "activeStream") == url(kB);
        });
    ASSERT_TRUE(playing) << run->describe();
    // Uncommitted: in the save folder, not in the package (which the switch's
    // own commit may have given the value before).
    EXPECT_NE(root.readFile("/tmp/.uci/application").find("active_url='" + url(kB) + "'"), std::string::npos)
        << root.readFile("/tmp/.uci/application");
    EXPECT_NE(root.uciOption("application", "active_url"), url(kB)) << uciText();

    // A new connection, a new ANNOUNCE, a new onConnect with what plays now.
    const std::size_t beforeDrop = reports().size();
    portal.post("/drop", "{}");
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 2; }, 20s * kSlowdown))
        << run->describe();
    const std::optional<Report> again = waitForReport(beforeDrop, 5s * kSlowdown, isConnect);
    ASSERT_TRUE(again) << run->describe();
    EXPECT_LE(again->time - announceTime(2), 3.0);
    EXPECT_EQ(text(again->data, "mainStream"), url(kB));
    EXPECT_EQ(text(again->data, "activeStream"), url(kB));
    EXPECT_EQ(text(again->data, "activeResource"), "MAIN");
    EXPECT_EQ(text(again->data, "channelId"), "B");
    EXPECT_EQ(text(again->data, "webSocketReconnect"), "1");
}

// "1min" comes a period after the loop starts and every period after, with
// the buffer of the mount that plays, the schedule and the wifi tool's status.
void StatusReportsTest::minuteReportsComeEveryPeriod(std::chrono::seconds period) {
    root.installWifiTool(DeviceRoot::WifiOutput::JSON);
    feed({kA});
    configure(url(kA));
    writeList({channelJson(kA)});
    writeCurrent(channelJson(kA));
    start(statusTimings(period));
    Heartbeat heartbeat(root.file(kNamesFile));
    ASSERT_TRUE(heartbeat.waitForStart(20s * kSlowdown)) << run->describe();

    const auto minuteReports = [&] { return reports("1min"); };
    ASSERT_TRUE(eventually([&] { return minuteReports().size() == 1; }, period + 10s)) << run->describe();
    const Report first = minuteReports()[0];
    EXPECT_NEAR(heartbeat.sinceStart(first.time), seconds(period), 1.5);
    EXPECT_GT(std::stod(text(first.data, "bufferLevel")), 5.0) << text(first.data, "bufferLevel");
    EXPECT_EQ(text(first.data, "scheduleStatus"), "Active");
    const Poco::JSON::Object::Ptr wifi = first.data->getObject("wifiStatus");
    ASSERT_FALSE(wifi.isNull());
    EXPECT_EQ(text(wifi, "interface"), "wlan0");
    EXPECT_EQ(text(wifi, "ssid"), "bench");
    EXPECT_EQ(wifi->getValue<int>("signal"), -52);
    EXPECT_TRUE(first.data->isArray("failoverPlaylistContent"));

    ASSERT_TRUE(eventually([&] { return minuteReports().size() == 2; }, period + 5s)) << run->describe();
    EXPECT_NEAR(minuteReports()[1].time - first.time, seconds(period), 1.5);
}

TEST_F(StatusReportsTest, MinuteReportsComeEveryMinute) {
    minuteReportsComeEveryPeriod(15s);
}

TEST_F(StatusReportsTest, MinuteReportsComeEveryMinuteAtTheRealPeriod) {
    minuteReportsComeEveryPeriod(kMinute);
}

// A portal that answers nothing: the loop keeps its one-second rhythm, each
// "1min" fails after its time-out, the wifi tool runs once a period.
void StatusReportsTest::silentPortalNeverHoldsTheLoop(std::chrono::seconds period) {
    root.installWifiTool(DeviceRoot::WifiOutput::JSON);
    configureSilent(std::string(672, '0'));
    portal.setBehaviour(R"({"withhold": ["ANNOUNCE", "STATUS_REPORT"]})");
    startSilent(period);
    Heartbeat heartbeat(root.file(kNamesFile));
    ASSERT_TRUE(heartbeat.waitForStart(20s * kSlowdown)) << run->describe();

    const std::string failed = "failed sending STATUS_REPORT to portal";
    std::vector<double> failures;
    int sample = 0;
    // Past the second report's time-out, well before the third report.
    heartbeat.watchUntil(heartbeat.loopStart + 2 * period + std::min<std::chrono::seconds>(period / 2, 10s), [&] {
        if (++sample % 4 == 0 && logCount(failed) > static_cast<int>(failures.size())) {
            failures.push_back(heartbeat.elapsed());
        }
    });
    EXPECT_LE(heartbeat.longest, 1500ms);
    ASSERT_EQ(failures.size(), 2u) << run->log();
    EXPECT_GE(failures[0], seconds(period) + 2.0);
    EXPECT_LE(failures[0], seconds(period) + 4.0 + 0.3);
    EXPECT_GE(failures[1], seconds(2 * period) + 2.0);
    EXPECT_LE(failures[1], seconds(2 * period) + 5.0 + 0.3);
    // The fetch at the start and once a period, and one for each "1min" report.
    EXPECT_NEAR(toolRuns(), 3 + 2, 1);
    // Withheld, but received: the schedule keeps the device inactive.
    const std::vector<Report> minutes = reports("1min");
    ASSERT_EQ(minutes.size(), 2u);
    EXPECT_EQ(text(minutes[0].data, "scheduleStatus"), "Inactive");
}

TEST_F(StatusReportsTest, ASilentPortalNeverHoldsTheLoop) {
    silentPortalNeverHoldsTheLoop(15s);
}

TEST_F(StatusReportsTest, ASilentPortalNeverHoldsTheLoopAtTheRealPeriod) {
    silentPortalNeverHoldsTheLoop(kMinute);
}

// A wifi tool that hangs is killed after 5 s on the sender; the loop goes on,
// and a stop while it runs drops the waiting report and ends in time. The
// period leaves the first run time to end before the second.
TEST_F(StatusReportsTest, AHangingWifiToolHoldsNeitherTheLoopNorTheStop) {
    root.installWifiTool(DeviceRoot::WifiOutput::SLEEP);
    configureSilent();
    portal.setBehaviour(R"({"withhold": ["ANNOUNCE", "STATUS_REPORT"]})");
    const std::chrono::seconds period = 10s;
    startSilent(period);
    Heartbeat heartbeat(root.file(kNamesFile));
    ASSERT_TRUE(heartbeat.waitForStart(20s * kSlowdown)) << run->describe();

    const std::string timeout = "exception fetchingwifi status. msg='timeout'";
    std::optional<double> killed;
    heartbeat.watchUntil(heartbeat.loopStart + period + 1s, [&] {
        if (!killed && logCount(timeout) > 0) {
            killed = heartbeat.elapsed();
        }
    });
    EXPECT_LE(heartbeat.longest, 1500ms);
    ASSERT_TRUE(killed) << run->log();
    EXPECT_NEAR(*killed, 5.0, 0.5);
    EXPECT_EQ(toolRuns(), 2); // at the start and a period later, when "1min" queued behind it

    const Clock::time_point stopped = Clock::now();
    const vela::test::ExitStatus status = stop();
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    EXPECT_LT(Clock::now() - stopped, 30s);
    EXPECT_EQ(logCount(timeout), 2);
    EXPECT_TRUE(reports("1min").empty());
    run.reset();
}

} // namespace
