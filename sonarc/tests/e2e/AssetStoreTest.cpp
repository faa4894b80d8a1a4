// ctest-labels: e2e
// ctest-timeout: 420
// ctest-long: AssetStoreTest.KillsDuringRewritesForTwoMinutesLeaveStoredListsWhole
// ctest-long: AssetStoreAtDeviceTimingsTest.UpperCaseDigestIsFetchedOnce
// The content store of a running sonarc, fed by the portal simulator.
#include "AssetStoreRig.h"

#include "PeerServers.h"

#include <Poco/String.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::listOf;
using sonarc::test::md5Of;
using sonarc::test::PortalSimulator;
using sonarc::test::PortalTls;
using sonarc::test::randomBytes;
using sonarc::test::Record;
using sonarc::test::recordsJson;
using sonarc::test::storedList;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Stretches the time limits below for sanitizer builds. Limits written without it stay the same in
// each build.
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

// The workers' wait between passes over their lists: shortened for the gate,
// still far longer than a pass over a few small files.
constexpr std::chrono::seconds kShortIdleWait = 5s;
// Never handed to the device: it only sizes the sleep in upperCaseDigestIsFetchedOnce, so it has
// to agree with the wait the program uses when no timings are given.
constexpr std::chrono::seconds kDeviceIdleWait = 60s;

// Holds test bodies as members, so that one body can run under fixtures with different worker
// waits, or for different durations, and still reach the rig's protected parts.
class AssetStoreCase : public sonarc::test::AssetStoreRig {
protected:
    using AssetStoreRig::AssetStoreRig;

    void killsDuringRewritesLeaveStoredListsWhole(std::chrono::seconds duration);
    // `idleWait` must be the wait the running device really uses. The body sleeps two and a half
    // times as long, and too small a value would end the check before the worker's next pass.
    void upperCaseDigestIsFetchedOnce(std::chrono::seconds idleWait);
};

class AssetStoreTest : public AssetStoreCase {
protected:
    // Plain connection to the portal, with both workers on the short wait.
    AssetStoreTest() : AssetStoreCase(PortalTls::NONE, shortWaits()) {}

    // Gives "assets.idleWait=5s,fallbackTracks.idleWait=5s". It is static because it runs as an
    // argument of the base constructor, before the fixture itself exists.
    static std::string shortWaits() {
        const std::string wait = std::to_string(kShortIdleWait.count()) + "s";
        return "assets.idleWait=" + wait + ",fallbackTracks.idleWait=" + wait;
    }
};

/// The workers at the device's waits.
class AssetStoreAtDeviceTimingsTest : public AssetStoreCase {};

// Walks one device through a full list, the same list reordered, a shorter list, fallback tracks,
// a rejected list and an emptied one. Each step builds on the files the step before left behind,
// so the order matters.
TEST_F(AssetStoreTest, AssetsAndFallbackTracksArriveVerified) {
    const std::string a = randomBytes(200000, 1), b = randomBytes(5000, 2), c = randomBytes(70000, 3);
    // `serve` returns the record as JSON text, which is spliced unchanged into the lists below.
    const std::string ra = serve("asset", "a1", a), rb = serve("asset", "b2", b, false), rc = serve("asset", "c3", c);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + ra + "," + rb + "," + rc + "]}"), R"({"result":"OK"})");
    EXPECT_LT(Clock::now() - start, 2s * kSlowdown);
    // A file and its stored digest are separate files under data and conf, so the poll waits for
    // both of each asset.
    const auto complete = [&] {
        return md5Of(file("/mnt/data/assets/data/a1")) == md5Of(a) && file("/mnt/data/assets/data/b2") == b &&
               file("/mnt/data/assets/data/c3") == c && file("/mnt/data/assets/conf/a1.md5") == md5Of(a) &&
               file("/mnt/data/assets/conf/b2.md5") == md5Of(b) && file("/mnt/data/assets/conf/c3.md5") == md5Of(c);
    };
    ASSERT_TRUE(eventually(complete, 30s * kSlowdown)) << run->log();
    // The portal answers with a bare JSON array. Wrapping it as {"l":[...]} gives an object to
    // parse, from which the array is then taken.
    const Poco::JSON::Array::Ptr downloads =
        vela::jsonParse("{\"l\":" + portal.get("/downloads").body + "}")->getArray("l");
    // A lower bound, since a repeated fetch is no failure here. The headers are checked on each
    // request that was recorded.
    ASSERT_GE(downloads->size(), 3u);
    for (std::size_t i = 0; i < downloads->size(); ++i) {
        const Poco::JSON::Object::Ptr headers = downloads->getObject(static_cast<unsigned>(i))->getObject("headers");
        EXPECT_EQ(headers->getValue<std::string>("X-Sonarc-ApiKey"), "sim-api-key-0001");
        EXPECT_EQ(headers->getValue<std::string>("X-Sonarc-MacAddress"), "00:00:00:00:00:00");
        EXPECT_EQ(headers->getValue<std::string>("User-Agent"), "sonarc-000000");
    }

    // The next list holds the same three records in the order c, a, b. Order alone is no change,
    // so the stored list must not be rewritten, and an unchanged write time shows that.
    const auto stamp = fs::last_write_time(root.file("/mnt/data/assets/conf/assets.json"));
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + rc + "," + ra + "," + rb + "]}"), R"({"result":"OK"})");
    EXPECT_TRUE(run->waitForLog("No changes detected. exit.", 5s));
    EXPECT_EQ(fs::last_write_time(root.file("/mnt/data/assets/conf/assets.json")), stamp);
    // Leaving b2 out of the list deletes its data and its digest. Both are checked without
    // polling, so they must be gone by the time the answer arrives.
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + ra + "," + rc + "]}"), R"({"result":"OK"})");
    EXPECT_FALSE(root.exists("/mnt/data/assets/data/b2"));
    EXPECT_FALSE(root.exists("/mnt/data/assets/conf/b2.md5"));

    const std::string c5 = randomBytes(3000, 5), e5 = randomBytes(4000, 6);
    EXPECT_EQ(portal.respond("SET_FALLBACK_TRACKS", R"({"tracks":[)" + serve("fallback-track", "fb-c5", c5) + "," +
                                                        serve("fallback-track", "fb-e5", e5) + "]}"),
              R"({"result":"OK"})");
    // The playlist is complete when the answer comes, in list order, while the tracks themselves
    // may still be on their way and are polled for.
    EXPECT_EQ(file("/mnt/data/music/playlist.m3u"), "fb-c5\nfb-e5\n");
    EXPECT_TRUE(eventually([&] { return file("/mnt/data/music/fb-c5") == c5 && file("/mnt/data/music/fb-e5") == e5; },
                           30s * kSlowdown))
        << run->log();

    // Bad ids change nothing and name their index.
    const std::string answer = portal.respond("SET_ASSETS", R"({"assets":[)" + ra + R"(,{"id":"../x","md5":""}]})");
    // Indexes count from 0: the valid a1 is 0 and "../x", which would lead out of the data folder,
    // is 1.
    EXPECT_NE(answer.find("index=1"), std::string::npos) << answer;
    // An empty list is valid and clears everything: the playlist is removed rather than left
    // empty, and the tracks go with it.
    EXPECT_EQ(portal.respond("SET_FALLBACK_TRACKS", R"({"tracks":[]})"), R"({"result":"OK"})");
    EXPECT_FALSE(root.exists("/mnt/data/music/playlist.m3u"));
    EXPECT_FALSE(root.exists("/mnt/data/music/fb-c5"));
}

// Over wss the asset endpoint is https on the portal's port: the download
// trusts the device's system CA file and no other, and sends no client
// certificate (the portal asks for none).
struct SecurePortalCase {
    // Also becomes the last part of the test's name, so it must keep to letters, digits and
    // underscores.
    const char* name;
    PortalTls tls;
    // Whether the download is expected to succeed. If false, the test wants the failure logged, no
    // file stored and no request seen by the portal.
    bool arrives;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const SecurePortalCase& each, std::ostream* out) {
    *out << each.name;
}

class SecurePortalAssetTest : public sonarc::test::AssetStoreRig,
                              public ::testing::WithParamInterface<SecurePortalCase> {
protected:
    // GetParam() is already valid here, because GoogleTest sets the parameter before it constructs
    // the fixture.
    SecurePortalAssetTest() : AssetStoreRig(GetParam().tls) {}
};

TEST_P(SecurePortalAssetTest, DownloadsOverHttpsTrustOnlyTheSystemCa) {
    const std::string bytes = randomBytes(100000, 31);
    // Answered OK in both cases: the list is accepted even where the download that follows has to
    // fail.
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + serve("asset", "tls", bytes) + "]}"),
              R"({"result":"OK"})");
    if (GetParam().arrives) {
        EXPECT_TRUE(eventually(
            [&] {
                return file("/mnt/data/assets/data/tls") == bytes &&
                       file("/mnt/data/assets/conf/tls.md5") == md5Of(bytes);
            },
            30s * kSlowdown))
            << run->log();
    } else {
        // The logged failure has to come first. Checked earlier, the missing file would prove
        // nothing, as the download might not have been tried yet.
        EXPECT_TRUE(run->waitForLog("failed to download 'tls'", 30s * kSlowdown)) << run->log();
        EXPECT_FALSE(root.exists("/mnt/data/assets/data/tls"));
    }
    // With the wrong CA the TLS handshake fails before any HTTP is sent, so the path, and the
    // headers that go with it, must never show up at the portal.
    EXPECT_EQ(portal.get("/downloads").body.find("/api/v2/device/asset/tls") != std::string::npos, GetParam().arrives)
        << portal.get("/downloads").body;
}

INSTANTIATE_TEST_SUITE_P(Tls, SecurePortalAssetTest,
                         ::testing::Values(SecurePortalCase{"TrustedCa", PortalTls::TRUSTED_CA, true},
                                           SecurePortalCase{"OtherCa", PortalTls::OTHER_CA, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AssetStoreTest, BundlesThroughThePortal) {
    // The bundle names a1 although this test has set no asset list; it is accepted all the same.
    EXPECT_EQ(portal.respond("SET_ASSET_BUNDLE",
                             R"({"id":"b1","type":"ROTATION","version":3,"parameters":{"assets":["a1"]}})"),
              R"({"result":"OK"})");
    const PortalSimulator::Answer listed = portal.request("LIST_ASSET_BUNDLES", "null");
    ASSERT_EQ(listed.status, 200);
    // The listing carries id, type and version, but not the parameters.
    EXPECT_EQ(vela::jsonToString(listed.json()->getObject("data"), 0),
              R"({"bundles":[{"id":"b1","type":"ROTATION","version":3}]})");
    EXPECT_EQ(portal.respond("DELETE_ASSET_BUNDLE", R"({"id":"nope"})"),
              R"({"message":"delete failed in bundle manager","result":"ERROR"})");
    // After a restart the same listing can only come from storage. It also shows that the failed
    // delete of an unknown id left b1 alone.
    stopDevice();
    startDevice();
    const PortalSimulator::Answer again = portal.request("LIST_ASSET_BUNDLES", "null");
    EXPECT_EQ(vela::jsonToString(again.json()->getObject("data"), 0),
              R"({"bundles":[{"id":"b1","type":"ROTATION","version":3}]})");
}

// SIGTERM never waits out a body that trickles, nor does kill -9 leave a
// file at the final name; the next start empties the temporary folder.
TEST_F(AssetStoreTest, StopsDuringASlowDownload) {
    const auto trickle = vela::test::startFaultyHttpServer(dir, "trickle");
    const std::string record = serve("asset", "slow", "x", false);
    // The device asks the portal as usual and is redirected to the trickling server for the body.
    portal.post("/asset-behaviour",
                R"({"id":"slow","mode":"redirect:http://127.0.0.1:)" + std::to_string(trickle->port()) + R"(/"})");
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[)" + record + "]}"), R"({"result":"OK"})");
    ASSERT_TRUE(run->waitForLog("downloading asset 'slow'...", 20s * kSlowdown)) << run->log();
    // The log line is written before the connection is made, so this gives the transfer time to
    // get going before the stop.
    std::this_thread::sleep_for(2s);
    const Clock::time_point start = Clock::now();
    stopDevice();
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(root.exists("/mnt/data/assets/data/slow"));

    // The first run has already logged the line waited for next, so its log is removed before the
    // second start.
    root.remove("/var/log/sonarc.log");
    startDevice();
    // The worker, started before the announcement brings the key, waits once.
    ASSERT_TRUE(run->waitForLog("downloading asset 'slow'...", (kShortIdleWait + 30s) * kSlowdown)) << run->log();
    // The line comes before the connection that creates the file.
    EXPECT_TRUE(eventually([&] { return root.exists("/mnt/data/assets/data/tmp/slow"); }, 20s * kSlowdown));
    // SIGKILL cannot be handled, so the partly written file stays in the temporary folder for the
    // next start to deal with.
    run->process().sendSignal(SIGKILL);
    run->waitForExit(10s);
    run.reset();
    EXPECT_FALSE(root.exists("/mnt/data/assets/data/slow"));
    startDevice();
    // The stored list still names 'slow', so the worker will fetch it again and refill the folder.
    // The poll has to catch the empty state before that.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(root.file("/mnt/data/assets/data/tmp")); }, 10s));
}

// SIGTERM cuts an asset or fallback-track download whose server pauses
// mid-body or never answers: the stop never waits out a step's timeout.
TEST_F(AssetStoreTest, StopCutsADownloadThatWaitsOnTheServer) {
    vela::test::TestDirectory peerDir;
    vela::test::writeTextFile(peerDir.file("body.bin"), std::string(256 * 1024, 'x'));
    // The body has 262144 bytes and the pause is set at 65536, so the stop meets a download that
    // is a quarter done.
    const auto paused = vela::test::startPausingHttpServer(peerDir, peerDir.file("body.bin"), 64 * 1024, 120);
    const auto silent = vela::test::startFaultyHttpServer(peerDir, "silent");
    // `member` is the key of the list in the request and `folder` is the kind given to `serve`.
    // Each operation meets both servers.
    const struct {
        const char* operation;
        const char* member;
        const char* folder;
        std::uint16_t port;
    } cases[] = {{"SET_ASSETS", "assets", "asset", paused->port()},
                 {"SET_ASSETS", "assets", "asset", silent->port()},
                 {"SET_FALLBACK_TRACKS", "tracks", "fallback-track", paused->port()},
                 {"SET_FALLBACK_TRACKS", "tracks", "fallback-track", silent->port()}};
    // Gives each round its own id, held0 to held3, so a log line from an earlier round cannot
    // satisfy a later wait.
    int round = 0;
    for (const auto& c : cases) {
        const std::string id = "held" + std::to_string(round++);
        SCOPED_TRACE(id + " " + c.operation + (c.port == paused->port() ? ", body that pauses" : ", no answer"));
        // The first round uses the device the fixture started; later ones find `run` empty after
        // stopDevice(). The stored lists go before the restart, or the worker would take up the
        // previous round's download again.
        if (!run) {
            // Nothing left over from the round before.
            root.remove("/mnt/data/assets/conf/assets.json");
            root.remove("/mnt/data/fallback_tracks/conf/assets.json");
            restartDevice();
        }
        portal.post("/asset-behaviour",
                    R"({"id":")" + id + R"(","mode":"redirect:http://127.0.0.1:)" + std::to_string(c.port) + R"(/"})");
        const std::string record = serve(c.folder, id, "x", false);
        EXPECT_EQ(portal.respond(c.operation, std::string(R"({")") + c.member + R"(":[)" + record + "]}"),
                  R"({"result":"OK"})");
        ASSERT_TRUE(run->waitForLog("downloading asset '" + id + "'...", 20s * kSlowdown)) << run->log();
        std::this_thread::sleep_for(1s);
        const Clock::time_point start = Clock::now();
        stopDevice();
        EXPECT_LT(Clock::now() - start, 8s * kSlowdown);
    }
}

// Kills at random moments of a burst of list, fallback and bundle changes
// leave each stored file whole, and a restart writes the fallback playlist
// of the stored list.
void AssetStoreCase::killsDuringRewritesLeaveStoredListsWhole(std::chrono::seconds duration) {
    // Lists `a` and `b` share no id, and neither do `c` and `d`, so a stored mixture of old and
    // new would equal neither list.
    const std::vector<Record> a = {{"a1", randomBytes(3000, 11)}, {"a2", randomBytes(4000, 12)}};
    const std::vector<Record> b = {{"b1", randomBytes(5000, 13)}, {"b2", randomBytes(6000, 14)}, {"b3", "b"}};
    const std::vector<Record> c = {{"fb-c", randomBytes(2000, 15)}};
    const std::vector<Record> d = {{"fb-d1", randomBytes(2500, 16)}, {"fb-d2", randomBytes(3500, 17)}};
    for (const auto* records : {&a, &b}) {
        for (const Record& record : *records) {
            serve("asset", record.id, record.bytes);
        }
    }
    for (const auto* records : {&c, &d}) {
        for (const Record& record : *records) {
            serve("fallback-track", record.id, record.bytes);
        }
    }
    const std::string setA = R"({"assets":)" + recordsJson(a) + "}", setB = R"({"assets":)" + recordsJson(b) + "}";
    const std::string setC = R"({"tracks":)" + recordsJson(c) + "}", setD = R"({"tracks":)" + recordsJson(d) + "}";
    // Each bundle sent gets a new version, so no two are alike. Atomic because the main thread and
    // the burst threads both use it.
    std::atomic<int> version{1};
    const auto bundle = [&] {
        return R"({"id":"b1","type":"ROTATION","version":)" + std::to_string(version++) +
               R"(,"parameters":{"assets":["a1","b1"]}})";
    };
    // Puts all three stored files in place first, so that even a kill after 0 ms has something
    // valid to find.
    ASSERT_EQ(portal.respond("SET_ASSETS", setA), R"({"result":"OK"})");
    ASSERT_EQ(portal.respond("SET_FALLBACK_TRACKS", setC), R"({"result":"OK"})");
    ASSERT_EQ(portal.respond("SET_ASSET_BUNDLE", bundle()), R"({"result":"OK"})");

    // Traced on failure, so that the kill delays of a failing run can be drawn again.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(0, 2000);
    const Clock::time_point end = Clock::now() + duration;
    for (int round = 0; Clock::now() < end; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Lives for one round and is captured by reference, so the thread must be joined before
        // the round ends.
        std::atomic<bool> killed{false};
        std::thread burst([&] {
            // Starts with B and D, then alternates with A and C, so successive requests replace
            // the lists. Answers are ignored, because the kill can cut off any of them.
            for (int i = 0; !killed; ++i) {
                portal.respond("SET_ASSETS", i % 2 == 0 ? setB : setA);
                portal.respond("SET_FALLBACK_TRACKS", i % 2 == 0 ? setD : setC);
                portal.respond("SET_ASSET_BUNDLE", bundle());
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        killDevice();
        // Set only after the kill, so that requests are still coming in when the process dies. The
        // join then waits for the last one to return.
        killed = true;
        burst.join();

        // Read between the kill and the restart, so the files are as the kill left them and not
        // yet touched by a new start.
        const auto assets = storedList(file("/mnt/data/assets/conf/assets.json"));
        // Either list is right, as the kill may fall before or after a replacement. A cut-off or
        // mixed file matches neither.
        EXPECT_TRUE(assets == listOf(a) || assets == listOf(b)) << file("/mnt/data/assets/conf/assets.json");
        const auto tracks = storedList(file("/mnt/data/fallback_tracks/conf/assets.json"));
        EXPECT_TRUE(tracks == listOf(c) || tracks == listOf(d)) << file("/mnt/data/fallback_tracks/conf/assets.json");
        // Only parsed, since the version that was stored last depends on the moment of the kill.
        EXPECT_TRUE(vela::jsonParse(file("/mnt/data/conf/asset_bundles.json")))
            << file("/mnt/data/conf/asset_bundles.json");
        restartDevice();
        // The kill can fall between storing the list and writing the playlist, so the expected
        // text follows the stored list: for `d` it is "fb-d1\nfb-d2\n".
        const std::string playlist = tracks == listOf(c) ? "fb-c\n" : "fb-d1\nfb-d2\n";
        EXPECT_EQ(file("/mnt/data/music/playlist.m3u"), playlist);
        // Stops at the first bad round, before further rounds overwrite the files it left.
        if (HasFailure()) {
            break;
        }
    }
}

TEST_F(AssetStoreTest, KillsDuringRewritesLeaveStoredListsWhole) {
    killsDuringRewritesLeaveStoredListsWhole(15s);
}

TEST_F(AssetStoreTest, KillsDuringRewritesForTwoMinutesLeaveStoredListsWhole) {
    killsDuringRewritesLeaveStoredListsWhole(120s);
}

// A record's md5 in upper case names the same digest: once fetched, the
// file is never fetched again.
void AssetStoreCase::upperCaseDigestIsFetchedOnce(std::chrono::seconds idleWait) {
    const std::string bytes = randomBytes(10000, 21);
    const std::string digest = md5Of(bytes);
    serve("asset", "upper", bytes);
    // The record is written by hand to get the upper-case digest; the one returned by `serve` is
    // not used.
    EXPECT_EQ(portal.respond("SET_ASSETS", R"({"assets":[{"id":"upper","md5":")" + Poco::toUpper(digest) + R"("}]})"),
              R"({"result":"OK"})");
    // The stored digest is expected as md5Of gives it, not in the upper case of the list.
    EXPECT_TRUE(eventually([&] { return file("/mnt/data/assets/conf/upper.md5") == digest; }, 30s * kSlowdown))
        << run->log();
    // Past two of the worker's waits.
    std::this_thread::sleep_for(idleWait * 5 / 2);
    const Poco::JSON::Array::Ptr downloads =
        vela::jsonParse("{\"l\":" + portal.get("/downloads").body + "}")->getArray("l");
    // Counts requests for this exact path only; a second one would mean that the worker took the
    // stored file for outdated.
    int gets = 0;
    for (std::size_t i = 0; i < downloads->size(); ++i) {
        const std::string path = downloads->getObject(static_cast<unsigned>(i))->getValue<std::string>("path");
        gets += path == "/api/v2/device/asset/upper" ? 1 : 0;
    }
    EXPECT_EQ(gets, 1) << run->log();
    EXPECT_EQ(file("/mnt/data/assets/data/upper"), bytes);
}

// The sleep comes to 12 s: 5 * 5 / 2 in whole seconds, which still spans two waits of 5 s.
TEST_F(AssetStoreTest, UpperCaseDigestIsFetchedOnce) {
    upperCaseDigestIsFetchedOnce(kShortIdleWait);
}

// Here the sleep is 150 s, which spans two waits of 60 s.
TEST_F(AssetStoreAtDeviceTimingsTest, UpperCaseDigestIsFetchedOnce) {
    upperCaseDigestIsFetchedOnce(kDeviceIdleWait);
}

} // namespace
