// ctest-labels: e2e soak
// ctest-timeout: 600
// kill -9 during downloads of a running sonarc, twenty times over: a long
// run, so it runs with the soak tests.
#include "AssetStoreRig.h"

#include "PeerServers.h"
#include "TestCertificates.h"

#include <algorithm>

using namespace std::chrono_literals;
using sonarc::test::listOf;
using sonarc::test::md5Of;
using sonarc::test::randomBytes;
using sonarc::test::Record;
using sonarc::test::recordsJson;
using sonarc::test::storedList;
using vela::test::eventually;
namespace fs = std::filesystem;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

class AssetDownloadKillTest : public sonarc::test::AssetStoreRig {};

// Each run sends five new 1 MiB assets, served at 256 KiB/s, and kills the
// device 0-3 s later, inside the first download. The last restart fetches
// the whole list: the worker, started before the announcement brings the
// key, waits up to its 60 s before it looks again, then needs 20 s.
TEST_F(AssetDownloadKillTest, KillsDuringDownloadsLeaveOnlyVerifiedFiles) {
    constexpr int kKilledRuns = 20;
    constexpr std::size_t kAssetCount = 5;
    const auto fetchBound = (60s + 20s + 15s) * kSlowdown;
    vela::test::TestDirectory peerDir;
    const vela::test::TestCertificates certs(peerDir.path());
    const auto nginx = vela::test::startNginx(peerDir, certs, "location / { limit_rate 256k; }");
    std::vector<std::string> contents;
    for (std::size_t k = 0; k < kAssetCount; ++k) {
        contents.push_back(randomBytes(1 << 20, static_cast<unsigned>(100 + k)));
        std::ofstream(peerDir.file("www/" + std::to_string(k)), std::ios::binary) << contents.back();
    }
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(0, 3000);

    std::vector<Record> records;
    for (int round = 0; round < kKilledRuns; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        records.clear();
        for (std::size_t k = 0; k < kAssetCount; ++k) {
            records.push_back({"r" + std::to_string(round) + "-" + std::to_string(k), contents[k]});
            portal.post("/asset-behaviour", R"({"id":")" + records.back().id +
                                                R"(","mode":"redirect:http://127.0.0.1:)" +
                                                std::to_string(nginx->port(0)) + "/" + std::to_string(k) + R"("})");
        }
        ASSERT_EQ(portal.respond("SET_ASSETS", R"({"assets":)" + recordsJson(records) + "}"), R"({"result":"OK"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        killDevice();
        EXPECT_EQ(storedList(file("/mnt/data/assets/conf/assets.json")), listOf(records));
        sonarc::test::expectOnlyVerifiedFiles(root, records);
        restartDevice();
        EXPECT_TRUE(fs::is_empty(root.file("/mnt/data/assets/data/tmp")));
        sonarc::test::expectOnlyVerifiedFiles(root, records);
    }
    const auto complete = [&] {
        return std::all_of(records.begin(), records.end(), [&](const Record& record) {
            return file("/mnt/data/assets/conf/" + record.id + ".md5") == md5Of(record.bytes) &&
                   md5Of(file("/mnt/data/assets/data/" + record.id)) == md5Of(record.bytes);
        });
    };
    EXPECT_TRUE(eventually(complete, fetchBound)) << run->log();
    sonarc::test::expectOnlyVerifiedFiles(root, records);
}

} // namespace
