// ctest-labels: threads
// ctest-batch
// The player's once-a-second status work, told to a recording status.
#include "player/PlayerControl.h"

#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Playlist.h"
#include "audio/NullFrameSink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
using Keys = std::vector<std::string>;

namespace {

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
// Nothing listens there: sources made on it never open.
const std::string kDeadHttp = "http://127.0.0.1:9/";

/// Keeps what it is told as text, says what changed as a store does, and
/// records the change reports.
class RecordingStatus : public PlayerStatusReports {
public:
    void setFailoverPlaylistContent(const vela::Playlist& playlist) override {
        set("failoverPlaylistContent", std::to_string(playlist.size()));
    }
    void setBufferLevel(double seconds) override { set("bufferLevel", std::to_string(seconds)); }
    void setBufferPercent(double percent) override { set("bufferPercent", std::to_string(percent)); }
    void setScheduleStatus(ScheduleState state) override {
        set("scheduleStatus", state == ScheduleState::ACTIVE ? "ACTIVE" : "INACTIVE");
    }
    bool setMainStream(const std::string& url) override { return set("mainStream", url); }
    bool setFallbackStream(const std::string& url) override { return set("fallbackStream", url); }
    void setVolume(int percent, const std::string& changedTimestamp) override {
        set("volume", std::to_string(percent));
        set("volumeChangedTimestamp", changedTimestamp);
    }
    void setChannel(const std::string& id, const std::string& changedTimestamp) override {
        set("channelId", id);
        set("channelChangedTimestamp", changedTimestamp);
    }
    bool setActiveStream(const std::string& url) override { return set("activeStream", url); }
    bool setActiveResource(const std::string& name) override { return set("activeResource", name); }
    void sendChangeReport(const Keys& keys) override { changeReports.push_back(keys); }

    std::map<std::string, std::string> values;
    std::vector<Keys> changeReports;

private:
    bool set(const std::string& key, const std::string& value) {
        const auto found = values.find(key);
        const bool changed = found == values.end() || found->second != value;
        values[key] = value;
        return changed;
    }
};

class PlayerControlStatusTest : public ::testing::Test {
protected:
    PlayerControlStatusTest() {
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption playback_url '" +
                                                kDeadHttp + "a'\n\toption failover_url '" + kDeadHttp +
                                                "fa'\n\nconfig settings 'audio'\n");
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        player = std::make_unique<PlayerControl>(std::make_shared<vela::NullFrameSink>(kFormat), kFormat,
                                                 PlayerLinks{*device, nullptr, &status});
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    RecordingStatus status;
    std::unique_ptr<PlayerControl> player;
};

// Only the channel's URLs and what plays are counted; volume, channel id and
// schedule reach the status without a change report.
TEST_F(PlayerControlStatusTest, OnlyCountedChangesAreReported) {
    player->updateStatus();
    EXPECT_EQ(status.values["mainStream"], kDeadHttp + "a");
    EXPECT_EQ(status.values["fallbackStream"], kDeadHttp + "fa");
    EXPECT_EQ(status.values["activeStream"], "");
    EXPECT_EQ(status.values["activeResource"], "NONE");
    EXPECT_EQ(status.values["bufferLevel"], std::to_string(0.0));
    EXPECT_EQ(status.values["scheduleStatus"], "ACTIVE");
    EXPECT_EQ(status.values["volume"], std::to_string(player->getVolume()));
    EXPECT_EQ(status.values["failoverPlaylistContent"], "0");
    ASSERT_EQ(status.changeReports.size(), 1u);
    EXPECT_EQ(status.changeReports[0], (Keys{"mainStream", "fallbackStream", "activeStream", "activeResource"}));
    // What plays goes to the UCI save folder, not into the package.
    EXPECT_NE(root.readFile("/tmp/.uci/application").find("active_url"), std::string::npos)
        << root.readFile("/tmp/.uci/application");
    EXPECT_EQ(root.readFile("/etc/config/application").find("active_url"), std::string::npos);

    const struct {
        const char* name;
        std::function<void()> change;
        std::string key;
        std::string value;
        std::optional<Keys> reported;
    } cases[] = {
        {"nothing", [] {}, "mainStream", kDeadHttp + "a", std::nullopt},
        {"volume", [&] { player->setVolume(20, true); }, "volume", "20", std::nullopt},
        {"schedule", [&] { player->setSchedule(std::string(672, '0')); }, "scheduleStatus", "INACTIVE", std::nullopt},
        {"channel by the portal",
         [&] {
             player->setCurrentChannel(Channel{"B", "Beta", kDeadHttp + "b", ""}, kChannelChangeByPortal);
         },
         "channelId", "B", Keys{"mainStream", "fallbackStream"}},
        {"fallback only",
         [&] {
             player->setCurrentChannel(Channel{"B", "Beta", kDeadHttp + "b", kDeadHttp + "fb"}, kChannelChangeByPortal);
         },
         "fallbackStream", kDeadHttp + "fb", Keys{"fallbackStream"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status.changeReports.clear();
        c.change();
        player->updateStatus();
        EXPECT_EQ(status.values[c.key], c.value);
        if (c.reported) {
            ASSERT_EQ(status.changeReports.size(), 1u);
            EXPECT_EQ(status.changeReports[0], *c.reported);
        } else {
            EXPECT_TRUE(status.changeReports.empty());
        }
    }

    // Changes made by actions: their times go along, unreported.
    status.changeReports.clear();
    player->updateVolumeChangedTimestamp();
    player->updateChannelChangedTimestamp();
    player->updateStatus();
    EXPECT_EQ(status.values["volumeChangedTimestamp"], player->getVolumeChangedTimestamp());
    EXPECT_EQ(status.values["channelChangedTimestamp"], player->getChannelChangedTimestamp());
    EXPECT_FALSE(player->getVolumeChangedTimestamp().empty());
    EXPECT_TRUE(status.changeReports.empty());
}

} // namespace
