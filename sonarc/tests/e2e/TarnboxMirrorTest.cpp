// ctest-labels: e2e
// ctest-timeout: 600
// Tarnbox folders kept by a running sonarc from nginx (HTTP, HTTPS with basic
// auth) and an FTP server: set over the portal, mirrored by the periodic task,
// reported, their passwords kept to themselves. The task's delay and period
// are shortened through SONARC_TIMINGS.
#include "common/MediaDownloader.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "FtpServer.h"
#include "JsonUtil.h"
#include "PeerServers.h"
#include "PortalSimulator.h"
#include "Sanitizers.h"
#include "SonarcRun.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <signal.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

/// The tarnbox task's delay and period; its first pass comes after both.
/// A failed refresh is tried again after `retry`.
struct TaskTimes {
    std::chrono::seconds delay;
    std::chrono::seconds period;
    std::chrono::seconds retry{120};
};
// A pass over these small local folders takes well under a second.
const TaskTimes kMirrorTimes{1s * kSlowdown, 3s * kSlowdown};

std::string timingsVariable(const TaskTimes& times) {
    return "SONARC_TIMINGS=tarnbox.delay=" + std::to_string(times.delay.count()) +
           "s,tarnbox.period=" + std::to_string(times.period.count()) +
           "s,tarnbox.retry=" + std::to_string(times.retry.count()) + "s";
}

class TarnboxMirrorTest : public ::testing::Test {
protected:
    /// `logPriority` replaces the device's default (INFORMATION) when not
    /// empty; `environment` is added to sonarc's.
    explicit TarnboxMirrorTest(const TaskTimes& times = kMirrorTimes, const std::string& logPriority = "",
                               const std::vector<std::string>& environment = {})
        : times(times) {
        server.makeDirectory("www/box");
        vela::test::writeTextFile(server.file("www/box/list.m3u"), "#EXTM3U\na.mp3\nb.mp3\n");
        vela::test::writeTextFile(server.file("www/box/a.mp3"), std::string(300000, 'a'));
        vela::test::writeTextFile(server.file("www/box/b.mp3"), std::string(200000, 'b'));
        certs = std::make_unique<vela::test::TestCertificates>(server.path());
        if (vela::test::runProgram({"/usr/bin/openssl", "passwd", "-apr1", "password"}, server.file("hash")) != 0) {
            throw std::runtime_error("openssl passwd failed");
        }
        vela::test::writeTextFile(server.file("htpasswd"), "username:" + vela::test::readTextFile(server.file("hash")));
        nginx = vela::test::startNginx(server, *certs,
                                       "    location /slow/ { limit_rate 4k; alias @DIR@/www/box/; }\n"
                                       "    location /auth/ { auth_basic \"box\"; auth_basic_user_file @DIR@/htpasswd;"
                                       " alias @DIR@/www/box/; }\n");
        ftp = sonarc::test::startFtpServer(server.path(), server.file("www"), "username", "password");
        // The device trusts the test CA as its system's.
        root.writeFile("/etc/ssl/certs/ca-certificates.crt", vela::test::readTextFile(certs->caCertificate));
        if (!logPriority.empty()) {
            root.setProperty("application.logger.default_priority", logPriority);
        }
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n");
        std::vector<std::string> variables{"SONARC_NET_IF=lo", timingsVariable(times)};
        variables.insert(variables.end(), environment.begin(), environment.end());
        run = SonarcRun::withFixture(root, "kx2", variables);
        if (!eventually([&] { return portal.deviceConnected() && portal.request("METADATA_REQUEST").status == 200; },
                        15s * kSlowdown)) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
    }
    ~TarnboxMirrorTest() override {
        if (run->waitForExit(0ms).ended) {
            return;
        }
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    }

    std::string httpUrl(const std::string& folder) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/" + folder + "/list.m3u";
    }
    static std::string instance(const std::string& id, int version, const std::string& url,
                                const std::string& password = "") {
        const std::string credentials =
            password.empty() ? "" : R"(,"username":"username","password":")" + password + "\"";
        return R"({"id":")" + id + R"(","version":)" + std::to_string(version) + R"(,"parameters":{"url":")" + url +
               "\"" + credentials + R"(,"refreshInterval":1}})";
    }
    /// The instance's status from GET_TARNBOX; null without one.
    Poco::JSON::Object::Ptr status(const std::string& id) const {
        const PortalSimulator::Answer got = portal.request("GET_TARNBOX", R"({"id":")" + id + "\"}");
        const Poco::JSON::Object::Ptr answer = got.json();
        const Poco::JSON::Object::Ptr data = answer ? answer->getObject("data") : nullptr;
        return data ? data->getObject("status") : nullptr;
    }
    bool mirrored(const std::string& id) const {
        for (const char* name : {"a.mp3", "b.mp3"}) {
            const std::string local = root.file("/mnt/data/tarnbox/" + id + "/" + name);
            if (!std::filesystem::exists(local) ||
                vela::test::readTextFile(local) !=
                    vela::test::readTextFile(server.file(std::string("www/box/") + name))) {
                return false;
            }
        }
        return true;
    }

    const TaskTimes times;
    vela::test::TestDirectory server;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
    std::unique_ptr<vela::test::PeerProcess> ftp;
    vela::test::TestDirectory dir;
    PortalSimulator portal{dir.path()};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

TEST_F(TarnboxMirrorTest, SetMirrorReportAndPlayByName) {
    struct Mirror {
        std::string id;
        std::string url;
        std::string password;
    };
    const std::vector<Mirror> mirrors = {
        {"t1", httpUrl("box"), ""},
        {"https", "https://127.0.0.1:" + std::to_string(nginx->port(1)) + "/auth/list.m3u", "password"},
        {"ftp", "ftp://127.0.0.1:" + std::to_string(ftp->port()) + "/box/list.m3u", "password"},
    };
    for (const Mirror& mirror : mirrors) {
        SCOPED_TRACE(mirror.url);
        const std::string set = instance(mirror.id, 1, mirror.url, mirror.password);
        EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})", portal.respond("SET_TARNBOX", set));
        EXPECT_EQ(R"({"message":"no changes detected","result":"OK"})", portal.respond("SET_TARNBOX", set));
    }
    // A refused login keeps nothing and says so.
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("refused", 1, mirrors[1].url, "wrong")));
    EXPECT_EQ(R"({"message":"SET_TARNBOX exception: what='unsupported scheme'","result":"ERROR"})",
              portal.respond("SET_TARNBOX",
                             R"({"id":"t1","version":2,"parameters":{"url":"ftps://h/l","refreshInterval":1}})"));
    EXPECT_EQ(R"({"result":"OK"})",
              portal.respond("SET_CHANNEL", R"({"id":"x","name":"X","mainUrl":"tarnbox:nope","fallbackUrl":""})"));
    EXPECT_TRUE(run->waitForLog("could not fetch tarnbox playlist for 'nope'", 10s * kSlowdown)) << run->describe();

    // Set before the first pass or just after it: mirrored by the second at the latest.
    const auto firstPasses = times.delay + 2 * times.period + 10s * kSlowdown;
    for (const Mirror& mirror : mirrors) {
        SCOPED_TRACE(mirror.url);
        ASSERT_TRUE(eventually([&] { return mirrored(mirror.id); }, firstPasses)) << run->describe();
        const Poco::JSON::Object::Ptr reported = status(mirror.id);
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->getValue<std::string>("lastError"), "");
        EXPECT_EQ(reported->getValue<Poco::Int64>("nextCheck") - reported->getValue<Poco::Int64>("lastCheck"), 60);
        EXPECT_EQ(reported->getValue<Poco::UInt64>("totalSize"), 500000u);
    }
    ASSERT_TRUE(eventually(
        [&] { return status("refused") && status("refused")->getValue<std::string>("lastError") != ""; }, firstPasses))
        << run->describe();
    EXPECT_FALSE(root.exists("/mnt/data/tarnbox/refused/a.mp3"));

    // A line leaves the playlist: its file leaves every mirror by the refresh a
    // minute later (the instance's interval), at the first pass after it.
    vela::test::writeTextFile(server.file("www/box/list.m3u"), "#EXTM3U\na.mp3\n");
    for (const Mirror& mirror : mirrors) {
        SCOPED_TRACE(mirror.url);
        EXPECT_TRUE(eventually([&] { return !root.exists("/mnt/data/tarnbox/" + mirror.id + "/b.mp3"); },
                               60s + 2 * times.period + 10s * kSlowdown))
            << run->describe();
        EXPECT_TRUE(root.exists("/mnt/data/tarnbox/" + mirror.id + "/a.mp3"));
    }

    for (const Mirror& mirror : mirrors) {
        EXPECT_EQ(R"({"result":"OK"})", portal.respond("DELETE_TARNBOX", R"({"id":")" + mirror.id + "\"}"));
        EXPECT_EQ(R"({"code":"NOT_FOUND","message":"instance was not found","result":"ERROR"})",
                  portal.respond("GET_TARNBOX", R"({"id":")" + mirror.id + "\"}"));
    }
    for (const Mirror& mirror : mirrors) {
        SCOPED_TRACE(mirror.url);
        EXPECT_TRUE(eventually([&] { return !root.exists("/mnt/data/tarnbox/" + mirror.id); },
                               2 * times.period + 10s * kSlowdown))
            << run->describe();
    }
}

// The login reaches the server as the portal gave it, with the signs that a
// URL's user information would decode or split; a user name with a colon,
// which basic authorization cannot carry, is refused for HTTP.
TEST_F(TarnboxMirrorTest, CredentialsReachTheServerAsGiven) {
    const std::string user = "us:er@h\xc3\xb6st";
    const std::string password = "pa%41ss:100%";
    const auto peer = sonarc::test::startFtpServer(dir.path(), server.file("www"), user, password);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(peer->port()) + "/box/list.m3u";
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", R"({"id":"creds","version":1,"parameters":{"url":")" + url +
                                                R"(","username":")" + user + R"(","password":")" + password +
                                                R"(","refreshInterval":1}})"));
    EXPECT_EQ(R"({"message":"SET_TARNBOX exception: what='colon in username not allowed for http'","result":"ERROR"})",
              portal.respond("SET_TARNBOX", R"({"id":"web","version":1,"parameters":{"url":")" + httpUrl("auth") +
                                                R"(","username":"us:er","password":"pw","refreshInterval":1}})"));
    ASSERT_TRUE(eventually([&] { return mirrored("creds"); }, times.delay + 2 * times.period + 10s * kSlowdown))
        << run->describe();
    const auto logins = sonarc::test::ftpLogins(dir.path());
    ASSERT_FALSE(logins.empty());
    for (const auto& login : logins) {
        EXPECT_EQ(login, std::make_pair(user, password));
    }
}

// A server with Latin-1 names: the file keeps its name on disk, and
// GET_TARNBOX, a websocket text frame that must be UTF-8, names it and the
// error naming another one as UTF-8: answered, on the same connection.
TEST_F(TarnboxMirrorTest, Latin1NamesAreReportedAsUtf8) {
    server.makeDirectory("www/latin");
    vela::test::writeTextFile(server.file("www/latin/list.m3u"), "#EXTM3U\no\xE9z.mp3\nabsent\xE9.mp3\n");
    vela::test::writeTextFile(server.file("www/latin/o\xE9z.mp3"), "latin");
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ftp->port()) + "/latin/list.m3u";
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("latin", 1, url, "password")));
    const int connections = portal.status()->getValue<int>("connections");
    Poco::JSON::Object::Ptr reported;
    ASSERT_TRUE(eventually(
        [&] {
            reported = status("latin");
            return reported && reported->getValue<std::string>("lastError") != "";
        },
        times.delay + 2 * times.period + 10s * kSlowdown))
        << portal.log() << run->describe() << ftp->log();
    EXPECT_EQ(vela::test::readTextFile(root.file("/mnt/data/tarnbox/latin/o\xE9z.mp3")), "latin");
    std::vector<std::string> names;
    const Poco::JSON::Array::Ptr files = reported->getArray("files");
    for (std::size_t i = 0; i < files->size(); ++i) {
        names.push_back(files->getObject(static_cast<unsigned>(i))->getValue<std::string>("name"));
    }
    EXPECT_EQ(names, std::vector<std::string>{"o\xC3\xA9z"});
    const std::string lastError = reported->getValue<std::string>("lastError");
    EXPECT_NE(lastError.find("absent\xC3\xA9.mp3"), std::string::npos) << lastError;
    EXPECT_TRUE(portal.deviceConnected());
    EXPECT_EQ(portal.status()->getValue<int>("connections"), connections) << portal.log();
}

/// The local API's answer to a GET of `path`; "" when none came.
std::string localApiAnswer(std::uint16_t port, const std::string& path) {
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::ostringstream body;
        Poco::StreamCopier::copyStream(session.receiveResponse(response), body);
        return body.str();
    } catch (const Poco::Exception&) {
        return "";
    }
}

/// The file of the device's faked clock: an offset from the real time ("+0",
/// "-1h"), read again at every look at the clock.
std::string clockFile() {
    static const vela::test::TestDirectory directory;
    return directory.file("faketime");
}

/// The device's wall clock from clockFile(), at `offset` to start with; its
/// steady clock is the real one.
std::vector<std::string> fakedClock(const std::string& offset) {
    vela::test::writeTextFile(clockFile(), offset + "\n");
    std::vector<std::string> environment{"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                                         "FAKETIME_TIMESTAMP_FILE=" + clockFile(), "FAKETIME_NO_CACHE=1",
                                         "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    if (vela::test::kSanitized && !vela::test::kThreadSanitized) {
        // The preloaded library comes ahead of the address sanitizer's runtime.
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                              "verify_asan_link_order=0");
    }
    return environment;
}

/// The device's clock before and after it is set.
struct ClockSetting {
    const char* before;
    const char* after;
};

void PrintTo(const ClockSetting& setting, std::ostream* out) {
    *out << setting.before << " then " << setting.after;
}

class TarnboxClockTest : public TarnboxMirrorTest, public ::testing::WithParamInterface<ClockSetting> {
protected:
    TarnboxClockTest() : TarnboxMirrorTest(kMirrorTimes, "", fakedClock(GetParam().before)) {}
};

// The clock is set back after a refresh (by hand an hour; from a future
// year to the portal's time): the instance's minute still runs from that
// refresh, so a file added to its list is mirrored within it, not once the
// clock has caught up.
TEST_P(TarnboxClockTest, AClockSetBackDelaysNoRefresh) {
    ASSERT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("t1", 1, httpUrl("box"))));
    ASSERT_TRUE(eventually([&] { return mirrored("t1"); }, times.delay + 2 * times.period + 10s * kSlowdown))
        << run->describe();
    vela::test::writeTextFile(clockFile(), std::string(GetParam().after) + "\n");
    vela::test::writeTextFile(server.file("www/box/c.mp3"), "charlie");
    vela::test::writeTextFile(server.file("www/box/list.m3u"), "#EXTM3U\na.mp3\nb.mp3\nc.mp3\n");
    EXPECT_TRUE(
        eventually([&] { return root.exists("/mnt/data/tarnbox/t1/c.mp3"); }, 60s + 2 * times.period + 10s * kSlowdown))
        << run->describe();
}

INSTANTIATE_TEST_SUITE_P(Settings, TarnboxClockTest,
                         ::testing::Values(ClockSetting{"+0", "-1h"}, ClockSetting{"+14y", "+0"}),
                         [](const ::testing::TestParamInfo<ClockSetting>& info) {
                             return info.index == 0 ? std::string("BackAnHour") : std::string("FromTheFuture");
                         });

// Everything but tarnbox.json is readable beyond its owner: the log, the
// reports and answers that leave the device, the other files. An instance's
// password reaches none of them, from a refused instance (logged whole but
// for its password, when set and when a stored one no longer loads at a
// start) nor from an accepted one at work; tarnbox.json is its owner's only.
class TarnboxSecretsTest : public TarnboxMirrorTest {
protected:
    TarnboxSecretsTest() : TarnboxMirrorTest(kMirrorTimes, "DEBUG") {}
};

TEST_F(TarnboxSecretsTest, NoPasswordLeavesTarnboxJson) {
    const std::string secret = "Wq8-tarnbox-Secret";
    const auto peer = sonarc::test::startFtpServer(dir.path(), server.file("www"), "username", secret);
    const std::string hostPort = "127.0.0.1:" + std::to_string(peer->port());
    const auto object = [](const std::string& id, const std::string& url, const std::string& members) {
        return R"({"id":")" + id + R"(","version":1,"parameters":{"url":")" + url + R"(","refreshInterval":1,)" +
               members + "}}";
    };
    const std::string login = R"("username":"username","password":")" + secret + "\"";
    const std::string refused[] = {
        object("r1", "ftp://username:" + secret + "@" + hostPort + "/box/list.m3u", R"("shuffle":false)"),
        object("r2", httpUrl("auth"), R"("username":"us:er","password":")" + secret + "\""),
        object("r3", "ftp://" + hostPort + "/box/list.m3u", login + R"(,"shuffle":"maybe")"),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        const std::string answer = portal.respond("SET_TARNBOX", text);
        EXPECT_EQ(0u, answer.find(R"({"message":"SET_TARNBOX exception: )")) << answer;
        EXPECT_EQ(std::string::npos, answer.find(secret)) << answer;
    }
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", object("ok", "ftp://" + hostPort + "/box/list.m3u", login)));
    ASSERT_TRUE(eventually([&] { return mirrored("ok"); }, times.delay + 2 * times.period + 10s * kSlowdown))
        << run->describe();
    // The portal gets the instance back as it gave it.
    const Poco::JSON::Object::Ptr got = portal.request("GET_TARNBOX", R"({"id":"ok"})").json();
    ASSERT_TRUE(got && got->getObject("data")) << portal.log();
    EXPECT_EQ(got->getObject("data")->getObject("parameters")->getValue<std::string>("password"), secret);

    const std::string configFile = "/mnt/data/conf/tarnbox.json";
    const auto modeOf = [&](const std::string& devicePath) {
        return static_cast<unsigned>(std::filesystem::status(root.file(devicePath)).permissions() &
                                     std::filesystem::perms::all);
    };
    EXPECT_EQ(modeOf(configFile), 0600u);

    // Stored, it no longer loads at the next start, which is reported; the
    // file, readable by all as an earlier version left it, becomes the owner's.
    const std::size_t reports = portal.received("STATUS_REPORT").size();
    run->process().sendSignal(SIGTERM);
    ASSERT_TRUE(run->waitForExit(30s).exitedWith(0)) << run->describe();
    std::string stored = root.readFile(configFile);
    const std::string shuffle = R"("shuffle": false)";
    ASSERT_NE(stored.find(shuffle), std::string::npos) << stored;
    stored.replace(stored.find(shuffle), shuffle.size(), R"("shuffle": "maybe")");
    root.writeFile(configFile, stored, 0644);
    run = SonarcRun::withFixture(root, "kx2", {"SONARC_NET_IF=lo", timingsVariable(times)});
    ASSERT_TRUE(run->waitForLog("load 01/01: --> ERROR", 15s * kSlowdown)) << run->describe();
    ASSERT_TRUE(eventually([&] { return portal.received("STATUS_REPORT").size() > reports; }, 30s * kSlowdown))
        << portal.log() << run->describe();

    const std::string log = run->log();
    EXPECT_NE(log.find("failed to load instance"), std::string::npos);
    EXPECT_NE(log.find(R"("password": "********")"), std::string::npos);
    EXPECT_NE(log.find("got message:"), std::string::npos);
    for (const Poco::JSON::Object::Ptr& report : portal.received("STATUS_REPORT")) {
        EXPECT_EQ(vela::jsonToString(report, 0).find(secret), std::string::npos);
    }
    for (const char* path :
         {"/version", "/api/v1/media-control/channel/current", "/api/v1/media-control/channel-list"}) {
        const std::string answer = localApiAnswer(root.localApiPort(), path);
        EXPECT_NE(answer, "") << path;
        EXPECT_EQ(answer.find(secret), std::string::npos) << path;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string content = vela::test::readTextFile(entry.path().string());
        if (entry.path() == root.file(configFile)) {
            EXPECT_NE(content.find(secret), std::string::npos);
            EXPECT_EQ(modeOf(configFile), 0600u);
        } else {
            EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
        }
    }
}

// SIGTERM ends the run within 30 s while a transfer trickles at 4 KiB/s or a
// server never answers; no partial file is left at a name.
struct StopCase {
    const char* name;
    enum class Peer { SLOW_HTTP, SLOW_FTP, SILENT_FTP } peer;
    const char* busyLine;
    /// From the line to SIGTERM: a transfer gets going; a wait for a server
    /// that never answers lies wholly after the signal.
    std::chrono::milliseconds settle;
    /// The task's period: longer than the signal's moment and the stop it
    /// waits for, so that, as on a device, no grid point falls before the
    /// exit (a silent server holds the pass until its 20 s session timeout).
    std::chrono::seconds period;
};
void PrintTo(const StopCase& each, std::ostream* out) {
    *out << each.name;
}

class TarnboxStopTest : public TarnboxMirrorTest, public ::testing::WithParamInterface<StopCase> {
protected:
    // The instance is set within a second of the start, before the first pass.
    TarnboxStopTest() : TarnboxMirrorTest({1s * kSlowdown, GetParam().period * kSlowdown}) {}
};

TEST_P(TarnboxStopTest, SigtermEndsTheRunAtOnce) {
    std::unique_ptr<vela::test::PeerProcess> peer;
    std::string url;
    switch (GetParam().peer) {
    case StopCase::Peer::SLOW_HTTP:
        url = httpUrl("slow");
        break;
    case StopCase::Peer::SLOW_FTP:
        peer = sonarc::test::startFtpServer(dir.path(), server.file("www"), "username", "password", 0, 4096);
        url = "ftp://127.0.0.1:" + std::to_string(peer->port()) + "/box/list.m3u";
        break;
    case StopCase::Peer::SILENT_FTP:
        peer = vela::test::startFaultyHttpServer(dir, "silent");
        url = "ftp://127.0.0.1:" + std::to_string(peer->port()) + "/box/list.m3u";
        break;
    }
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("t2", 1, url, peer ? "password" : "")));
    ASSERT_TRUE(run->waitForLog(GetParam().busyLine, times.delay + times.period + 10s * kSlowdown)) << run->describe();
    std::this_thread::sleep_for(GetParam().settle);
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(30s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    EXPECT_FALSE(root.exists("/mnt/data/tarnbox/t2/" + MediaDownloader::temporaryNameOf("a.mp3")));
    EXPECT_FALSE(root.exists("/mnt/data/tarnbox/t2/a.mp3"));
}

const StopCase kStopCases[] = {
    {"SlowHttpTransfer", StopCase::Peer::SLOW_HTTP, "downloading entry a.mp3", 2s, 15s},
    {"SlowFtpTransfer", StopCase::Peer::SLOW_FTP, "downloading entry a.mp3", 2s, 15s},
    {"SilentFtpServer", StopCase::Peer::SILENT_FTP, "trying FTP download from 127.0.0.1", 0s, 30s},
};

INSTANTIATE_TEST_SUITE_P(Peers, TarnboxStopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An FTP server whose reply is cut, endless or trickled fails its instance
// with the reason and holds the task no longer than a reply's time-out: the
// instance set after it is mirrored, and SIGTERM ends the run at once, also
// while the faulty server is being tried again.
struct FaultCase {
    const char* name;
    const char* fault;
    const char* step;
    const char* lastError;
};
void PrintTo(const FaultCase& each, std::ostream* out) {
    *out << each.name;
}

class TarnboxFaultyFtpTest : public TarnboxMirrorTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    TarnboxFaultyFtpTest() : TarnboxMirrorTest({1s * kSlowdown, 3s * kSlowdown, 3s * kSlowdown}) {}
};

TEST_P(TarnboxFaultyFtpTest, TheNextInstanceIsMirroredAndSigtermEndsTheRun) {
    const auto faulty =
        sonarc::test::startFaultyFtpServer(dir.path(), GetParam().fault, GetParam().step, server.file("www/box"));
    const std::string badUrl = "ftp://127.0.0.1:" + std::to_string(faulty->port()) + "/box/list.m3u";
    const std::string goodUrl = "ftp://127.0.0.1:" + std::to_string(ftp->port()) + "/box/list.m3u";
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("bad", 1, badUrl, "password")));
    EXPECT_EQ(R"({"message":"instance set/replaced","result":"OK"})",
              portal.respond("SET_TARNBOX", instance("good", 1, goodUrl, "password")));

    // A trickled reply holds the pass for the reply's time-out.
    const auto firstPasses = times.delay + 2 * times.period + MediaDownloader::SESSION_TIMEOUT + 10s * kSlowdown;
    EXPECT_TRUE(eventually([&] { return mirrored("good"); }, firstPasses)) << run->describe() << faulty->log();
    const Poco::JSON::Object::Ptr reported = status("bad");
    ASSERT_TRUE(reported);
    const std::string lastError = reported->getValue<std::string>("lastError");
    EXPECT_NE(lastError.find(GetParam().lastError), std::string::npos) << lastError;
    EXPECT_FALSE(root.exists("/mnt/data/tarnbox/bad/a.mp3"));

    // The faulty server is tried again after the retry time: stop in its fault.
    const auto faults = [&] {
        const std::string log = faulty->log();
        std::size_t count = 0;
        for (std::size_t at = log.find("fault "); at != std::string::npos; at = log.find("fault ", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return faults() >= 2; }, times.retry + 2 * times.period + 10s * kSlowdown))
        << faulty->log();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(10s);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
}

const FaultCase kFaultCases[] = {
    {"CutGreeting", "cut", "greeting", "FTP greeting: the server closed the connection in the middle of a reply"},
    {"EndlessGreeting", "endless", "greeting", "FTP greeting: reply of more than 1000 lines"},
    {"TrickledGreeting", "trickle", "greeting", "FTP greeting: Timeout, no complete reply within 20 s"},
    {"CutLogin", "cut", "PASS", "FTP PASS: the server closed the connection in the middle of a reply"},
};

INSTANTIATE_TEST_SUITE_P(Faults, TarnboxFaultyFtpTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
