// ctest-labels: threads
// ctest-timeout: 120
// ctest-batch
// The tarnbox folders in the player: the channel scheme, the failover source
// and the periodic task.
#include "platform/Device.h"
#include "player/PlayerControl.h"

#include "DeviceRoot.h"
#include "Executors.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "ScheduledExecutor.h"
#include "audio/NullFrameSink.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

namespace {

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

std::string instance(const std::string& id) {
    return R"({"id":")" + id + R"(","version":1,"parameters":{"url":"http://127.0.0.1:9/l.m3u","refreshInterval":1}})";
}

class PlayerControlTarnboxTest : public ::testing::Test {
protected:
    PlayerControlTarnboxTest() {
        fs::create_directories(root.file("/mnt/data/conf"));
        vela::test::writeTextFile(root.file("/mnt/data/conf/tarnbox.json"),
                                  R"({"version":1,"instances":[)" + instance("t1") + "]}");
    }
    ~PlayerControlTarnboxTest() override {
        // As main does at its end: the sources' last tear-downs (they log)
        // end within the test, not under the next test's log capture.
        vela::Executors::shutdown();
    }
    std::unique_ptr<PlayerControl> makePlayer(const std::string& mainUrl) {
        root.writeUciPackage("application", "config settings 'main_config'\n\toption playback_url '" + mainUrl + "'\n");
        return std::make_unique<PlayerControl>(std::make_shared<vela::NullFrameSink>(kFormat), kFormat,
                                               PlayerLinks{*device, nullptr, nullptr, nullptr, executor});
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
};

TEST_F(PlayerControlTarnboxTest, AChannelNamesAStoredInstance) {
    {
        auto player = makePlayer("tarnbox:t1");
        EXPECT_FALSE(log.contains("could not fetch tarnbox playlist")) << log.dump();
        EXPECT_TRUE(fs::exists(root.file("/mnt/data/tarnbox/t1/__playlist.m3u")));
        EXPECT_EQ(player->listTarnboxInstances().size(), 1u);
    }
    makePlayer("tarnbox:nope");
    EXPECT_TRUE(log.contains("could not fetch tarnbox playlist for 'nope'"));
}

TEST_F(PlayerControlTarnboxTest, TheFailoverInstancePlaysFromTheStart) {
    vela::test::writeTextFile(root.file("/mnt/data/conf/tarnbox_failover.json"),
                              R"({"version":1,"instance":)" + instance("f1") + "}");
    auto player = makePlayer("");
    EXPECT_TRUE(log.contains("Create Tarnbox as failover source ..."));
    player->deleteTarnboxFailover();
    EXPECT_FALSE(fs::exists(root.file("/mnt/data/conf/tarnbox_failover.json")));
    player->deleteTarnboxInstance("*");
    EXPECT_TRUE(player->listTarnboxInstances().empty());
}

} // namespace
