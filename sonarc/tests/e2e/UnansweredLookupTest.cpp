// ctest-labels: e2e
// ctest-timeout: 600
// Names whose resolver never answers: a station's, a tarnbox folder's, the
// portal's. sonarc runs with a name server stub of the test's own as its
// resolver (a mount namespace of its own gets the stub's resolv.conf, which
// waits 30 s for an answer). The stop ends at once during each lookup, a
// switch away frees what a lookup held, and a name is played from whichever
// of its addresses answers.
#include "DnsStub.h"
#include "PlayingDevice.h"

#include "Eventually.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "SonarcPaths.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

class UnansweredLookupTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    void SetUp() override {
        const std::string why = sonarc::test::DnsStub::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    ~UnansweredLookupTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    /// Starts sonarc behind `stub`, with `variables` in its environment.
    void startBehind(const sonarc::test::DnsStub& stub, const std::vector<std::string>& variables = {}) {
        std::vector<std::string> environment = variables;
        const std::vector<std::string> wrapper = stub.wrapper();
        environment.insert(environment.end(), wrapper.begin(), wrapper.end());
        start(environment);
    }
    static std::string channel(const std::string& id, const std::string& mainUrl) {
        return R"({"id": ")" + id + R"(", "name": ")" + id + R"(", "mainUrl": ")" + mainUrl +
               R"(", "fallbackUrl": ""})";
    }
    void setChannel(const std::string& json) {
        const auto answer = portal.request("SET_CHANNEL", json, 3000);
        ASSERT_EQ(200, answer.status) << run->describe();
    }
    /// Seconds from a switch to `mount` until its tone is heard.
    double switchAndHear(const sonarc::test::Mount& mount) {
        const Clock::time_point asked = Clock::now();
        setChannel(channelJson(mount));
        EXPECT_TRUE(plays(mount, 60s)) << run->describe();
        return std::chrono::duration<double>(Clock::now() - asked).count();
    }

    vela::test::TestDirectory dnsDir;
};

// SIGTERM while a lookup waits on the silent resolver: the station's at the
// start, the one of the entry of a station's playlist (the stream's open), a
// tarnbox folder's (over HTTP and FTP) in its first refresh, the portal's in
// the websocket's connect. The run ends by itself, with status 0.
TEST_F(UnansweredLookupTest, TheStopEndsDuringEveryLookup) {
    const struct {
        const char* name;
        const char* host;
        const char* mainUrl;    // "": no station; "playlist": the routes peer's list.m3u
        const char* tarnboxUrl; // "": no folder
        bool portalByName;
    } cases[] = {
        {"station", "station.lookup.test", "http://station.lookup.test:8000/a.mp3", "", false},
        {"playlist entry", "entry.lookup.test", "playlist", "", false},
        {"tarnbox folder over HTTP", "box.lookup.test", "", "http://box.lookup.test/box/list.m3u", false},
        {"tarnbox folder over FTP", "ftp.lookup.test", "", "ftp://ftp.lookup.test/box/list.m3u", false},
        {"portal", "portal.lookup.test", "", "", true},
    };
    vela::test::TestDirectory routesDir;
    vela::test::writeTextFile(
        routesDir.file("routes.json"),
        R"({"/list.m3u": {"type": "audio/x-mpegurl", "body": "http://entry.lookup.test:8000/a.mp3\n"}})");
    const auto routes = vela::test::startRoutesServer(routesDir);
    const std::string playlistUrl = "http://127.0.0.1:" + std::to_string(routes->port()) + "/list.m3u";
    const sonarc::test::DnsStub stub(dnsDir,
                                     {"station.lookup.test@never=", "entry.lookup.test@never=",
                                      "box.lookup.test@never=", "ftp.lookup.test@never=", "portal.lookup.test@never="});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mainUrl = std::string(c.mainUrl) == "playlist" ? playlistUrl : c.mainUrl;
        configure(mainUrl);
        root.remove(kCurrentChannelFile);
        if (!mainUrl.empty()) {
            writeCurrent(channel("X", mainUrl));
        }
        root.remove("/mnt/data/conf/tarnbox.json");
        if (*c.tarnboxUrl != '\0') {
            // Refreshed by the task's first pass, after its delay and period.
            root.writeFile("/mnt/data/conf/tarnbox.json",
                           R"({"version":1,"instances":[{"id":"box","version":1,"parameters":{"url":")" +
                               std::string(c.tarnboxUrl) + R"(","refreshInterval":1}}]})");
        }
        if (c.portalByName) {
            std::string text = root.readFile("/etc/config/application");
            const std::string literal = "127.0.0.1";
            text.replace(text.find(literal), literal.size(), c.host);
            root.writeUciPackage("application", text);
        }
        std::filesystem::remove(root.file("/var/log/sonarc.log"));
        startBehind(stub, {"SONARC_TIMINGS=tarnbox.delay=1s,tarnbox.period=2s"});
        ASSERT_TRUE(vela::test::eventually([&] { return stub.asked(c.host); }, 20s * kSlowdown))
            << stub.log() << run->describe();
        run->process().sendSignal(SIGTERM);
        const Clock::time_point asked = Clock::now();
        const vela::test::ExitStatus status = run->waitForExit(30s);
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(seconds, 8.0 * kSlowdown) << run->describe();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }
}

// Five switches half a second apart among stations whose names are never
// answered: no lookup holds a worker the healthy station needs next.
TEST_F(UnansweredLookupTest, SwitchesThroughUnansweredNamesDelayNoHealthyStation) {
    std::vector<std::string> names;
    for (int index = 0; index < 5; ++index) {
        names.push_back("s" + std::to_string(index) + ".lookup.test@never=");
    }
    const sonarc::test::DnsStub stub(dnsDir, names);
    feed({sonarc::test::kMountA, sonarc::test::kMountB, sonarc::test::kMountC});
    configure(url(sonarc::test::kMountA));
    writeCurrent(channelJson(sonarc::test::kMountA));
    startBehind(stub);
    ASSERT_TRUE(plays(sonarc::test::kMountA, 20s)) << run->describe();
    const double usual = switchAndHear(sonarc::test::kMountB);
    for (int index = 0; index < 5; ++index) {
        const std::string host = "s" + std::to_string(index) + ".lookup.test";
        setChannel(channel("U" + std::to_string(index), "http://" + host + ":8000/a.mp3"));
        EXPECT_TRUE(vela::test::eventually([&] { return stub.asked(host); }, 10s * kSlowdown)) << stub.log();
        std::this_thread::sleep_for(500ms);
    }
    const double after = switchAndHear(sonarc::test::kMountC);
    EXPECT_LT(after, usual + 2.0 * kSlowdown) << "usually " << usual << " s\n" << run->describe();
}

// A name with an IPv4 and an IPv6 loopback address, only one of which has
// the station (through a forwarder to icecast); the other refuses. It plays
// whichever the resolver puts first.
TEST_F(UnansweredLookupTest, ANameIsPlayedFromTheAddressThatAnswers) {
    const sonarc::test::DnsStub stub(dnsDir, {"dual.lookup.test=127.0.0.1,::1"});
    feed({sonarc::test::kMountA, sonarc::test::kMountB});
    const struct {
        const char* name;
        const char* listening; // where the forwarder listens; the other family refuses
    } cases[] = {{"IPv4 refuses", "::1"}, {"IPv6 refuses", "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vela::test::TestDirectory dir;
        const std::uint16_t port = vela::test::freePort();
        const std::string icecastPort = url(sonarc::test::kMountA).substr(std::string("http://127.0.0.1:").size());
        const auto forwarder = vela::test::PeerProcess::launch(
            {"/usr/bin/python3", sonarc::test::testSourceDir() + "/support/tcp_forward.py", c.listening,
             std::to_string(port), icecastPort.substr(0, icecastPort.find('/'))},
            dir.file("forward.log"), dir.file("forward.log"));
        ASSERT_TRUE(vela::test::eventually([&] { return forwarder->log().find("listening") != std::string::npos; },
                                           10s * kSlowdown))
            << forwarder->log();
        const std::string mainUrl = "http://dual.lookup.test:" + std::to_string(port) + "/a.mp3";
        configure(mainUrl);
        writeCurrent(channel("A", mainUrl));
        startBehind(stub);
        EXPECT_TRUE(plays(sonarc::test::kMountA, 30s)) << run->describe();
        EXPECT_TRUE(stop().exitedWith(0)) << run->describe();
        run.reset();
    }
}

} // namespace
