// ctest-labels: e2e
// ctest-timeout: 180
// EXECUTE_ACTIONS against a running sonarc: the portal's chime, downloaded
// from the simulator, played on command; a setting reported back once.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "MediaTools.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::PortalSimulator;
using sonarc::test::SonarcRun;
using vela::test::eventually;
namespace fs = std::filesystem;

namespace {

// Stretches the deadlines that wait on the device's work; the plain sleeps below keep their
// length.
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

// The percentage travels as a JSON string, and no range is checked here, so a test can send 150 to
// provoke a refusal.
std::string volumeAction(int percent) {
    return R"({"type":"SET_PARAMETER","parameters":{"parameter":"application.audio.volume","value":")" +
           std::to_string(percent) + R"("}})";
}

/// sonarc connected to the simulator, which serves a 1 kHz chime as the
/// asset "demo-chime"; the asset list names it and the file has arrived.
class ActionsRoadTest : public ::testing::Test {
protected:
    // The configuration has to be on disk before the device starts, and it needs the simulator's
    // address, which is known here because members are built before this body runs.
    ActionsRoadTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption playback_url 'http://127.0.0.1:9/A'\n"
                                            "\toption backend_url '" +
                                                portal.url() + "'\n\nconfig settings 'audio'\n");
        fs::create_directories(served.path() + "/asset");
        const std::string chime = served.path() + "/asset/demo-chime";
        // The output name has no extension to tell ffmpeg the container, hence the explicit mp3
        // format.
        vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=3", "-ac", "2", "-c:a",
                            "libmp3lame", "-b:a", "128k", "-f", "mp3", chime});
        // The encoded file is read back because the record's md5 and size, and the later
        // comparison, must describe exactly the bytes the simulator serves.
        std::ifstream in(chime, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        Poco::MD5Engine md5;
        md5.update(bytes.str());
        const std::string record = R"({"id":"demo-chime","md5":")" + Poco::DigestEngine::digestToHex(md5.digest()) +
                                   R"(","size":)" + std::to_string(bytes.str().size()) + "}";

        run = SonarcRun::withFixture(root);
        // Downloads need the key that the announcement brings, so the asset list goes out only
        // after the portal has had an answer and the log shows the ANNOUNCE. A timeout is recorded
        // as a non-fatal failure, since a constructor cannot use ASSERT macros; the test body
        // still runs.
        if (!eventually(
                [&] {
                    return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200;
                },
                15s * kSlowdown) ||
            !run->waitForLog("successful ANNOUNCE", 15s * kSlowdown)) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
        EXPECT_EQ(R"({"result":"OK"})", portal.respond("SET_ASSETS", R"({"assets":[)" + record + "]}"));
        // Comparing the whole content keeps a partly written file from ending the wait.
        if (!eventually([&] { return root.readFile("/mnt/data/assets/data/demo-chime") == bytes.str(); },
                        30s * kSlowdown)) {
            ADD_FAILURE() << run->log();
        }
    }
    // Every test also checks that SIGTERM leads to exit code 0 within 30 s. The simulator is still
    // alive meanwhile, as members are destroyed only after this body.
    ~ActionsRoadTest() override {
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    }

    // The text is spliced in unescaped as comma-separated elements, which lets a test pass several
    // actions or an element that is no object.
    std::string respond(const std::string& actions) {
        return portal.respond("EXECUTE_ACTIONS", R"({"actions":[)" + actions + "]}");
    }
    /// Where `fragment` first appears in the log after `from`; npos when not.
    std::size_t at(const std::string& fragment, std::size_t from = 0) const { return run->log().find(fragment, from); }

    vela::test::TestDirectory dir;
    vela::test::TestDirectory served;
    // Must stay below dir and served, whose paths it takes while being constructed.
    PortalSimulator portal{dir.path(), {"--assets-dir", served.path()}};
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

// The flush in front never overtakes the chime queued after it.
TEST_F(ActionsRoadTest, FlushThenChimePlaysTheChimeLouder) {
    const std::string chimePath = root.file("/mnt/data/assets/data/demo-chime");
    EXPECT_EQ(R"({"result":"OK"})",
              respond(R"({"type":"FLUSH_EVENTS","parameters":{}},)"
                      R"({"type":"PLAY_ASSET","parameters":{"assetId":"demo-chime","volume":150}})"));
    // Volume 150 is a percentage and shows up as gain 150 / 100 = 1.500000.
    ASSERT_TRUE(run->waitForLog("loaded '" + chimePath + "' with gain=1.500000", 10s * kSlowdown)) << run->log();
    const std::size_t flushed = at("FLUSH_EVENTS: flushing events now...");
    const std::size_t enqueueing = at("PLAY_ASSET: enqueueing asset 'demo-chime' with gain=150");
    const std::size_t enqueued = at("enqueued event: path='" + chimePath + "' gain=1.500000");
    // A missing line yields npos, and npos + 1 would wrap to 0 in the search further down, so the
    // test stops here.
    ASSERT_NE(std::string::npos, flushed) << run->log();
    EXPECT_LT(flushed, enqueueing);
    EXPECT_LT(enqueueing, enqueued);
    // Leaves time for a wrong second run to reach the log before its absence is checked.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(std::string::npos, at("FLUSH_EVENTS", flushed + 1)) << "ran once";
    EXPECT_EQ(std::string::npos, at("PLAY_ASSET: enqueueing", enqueueing + 1)) << "ran once";
}

TEST_F(ActionsRoadTest, SetParameterIsReportedOnceWithItsReason) {
    EXPECT_EQ(R"({"result":"OK"})", respond(volumeAction(40)));
    ASSERT_TRUE(eventually([&] { return !portal.received("PARAMETER_CHANGED").empty(); }, 5s * kSlowdown))
        << run->log();
    // The wait above ends at the first report; a duplicate gets two more seconds to arrive.
    std::this_thread::sleep_for(2s);
    const auto reports = portal.received("PARAMETER_CHANGED");
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(R"({"parameter":"application.audio.volume","reason":"ACTION","value":"40"})",
              vela::jsonToString(reports[0]->getObject("data"), 0));
    // The accepted value is also stored in the configuration, under another name than the
    // parameter's.
    EXPECT_EQ("40", root.uciOption("application", "player_volume_percent"));

    // Refused by the parameter API: logged, not reported.
    EXPECT_EQ(R"({"result":"OK"})", respond(volumeAction(150)));
    // The OK reply above does not mean the value was accepted; the refusal appears only in the
    // log.
    EXPECT_TRUE(run->waitForLog("SET_PARAMETER action: failed to set 'application.audio.volume'='150'. reason='", 5s));
    std::this_thread::sleep_for(1s);
    // The one report still counted is that of the 40 sent earlier.
    EXPECT_EQ(1u, portal.received("PARAMETER_CHANGED").size());
}

// Bad input answers at once; what was read before an element that is no
// object still runs, once, and nothing after it.
TEST_F(ActionsRoadTest, BadInputIsAnsweredAndEarlierActionsRun) {
    // An object in place of the array fails before any element is read, so the index is 0.
    EXPECT_EQ(
        R"({"code":"INVALID_VALUE","message":"error processing EXECUTE_ACTIONS. field=actions triggerIdx=0 exName='Null pointer' code=0 msg=''","result":"ERROR"})",
        portal.respond("EXECUTE_ACTIONS", R"({"actions":{}})"));
    // Element 0 sets 30, element 1 is the bare 5 named by triggerIdx=1, and the 35 behind it must
    // never take effect.
    EXPECT_EQ(
        R"({"code":"INVALID_VALUE","message":"error processing EXECUTE_ACTIONS. field=actions triggerIdx=1 exName='Null pointer' code=0 msg=''","result":"ERROR"})",
        respond(volumeAction(30) + ",5," + volumeAction(35)));
    // Both elements are objects, so the reply is OK, yet the lower-case type and the volume of 201
    // must have no effect.
    EXPECT_EQ(R"({"result":"OK"})", respond(R"({"type":"set_parameter","parameters":{}},{"type":"PLAY_ASSET",)"
                                            R"("parameters":{"assetId":"demo-chime","volume":"201"}})"));
    EXPECT_TRUE(run->waitForLog("null action at index 1. skipping...", 2s));
    ASSERT_TRUE(eventually([&] { return !portal.received("PARAMETER_CHANGED").empty(); }, 5s * kSlowdown));
    std::this_thread::sleep_for(2s);
    const auto reports = portal.received("PARAMETER_CHANGED");
    ASSERT_EQ(1u, reports.size());
    // A value of 30 shows that the action before the bad element ran and the 35 after it did not.
    EXPECT_EQ("30", reports[0]->getObject("data")->getValue<std::string>("value"));
    EXPECT_EQ(std::string::npos, at("PLAY_ASSET: enqueueing"));
    EXPECT_TRUE(portal.deviceConnected());
}

} // namespace
