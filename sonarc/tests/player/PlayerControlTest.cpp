// ctest-labels: threads
// ctest-timeout: 240
// ctest-batch
#include "player/PlayerControl.h"

#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "Executors.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "RtpToneSender.h"
#include "audio/NullFrameSink.h"
#include "Exception.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

namespace {

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
// Nothing listens there: sources made on it never open.
const std::string kDeadHttp = "http://127.0.0.1:9/";

/// Records the player's reports and answers each as `accept` says.
class RecordingReports : public PlayerReports {
public:
    struct ChannelChanged {
        std::string channelId;
        ChannelChangeReason reason;
    };

    bool channelChanged(const std::string& channelId, ChannelChangeReason reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        channelReports.push_back({channelId, reason});
        return accept;
    }
    bool metadataChanged(const Poco::JSON::Object::Ptr&) override { return false; }
    bool metadataReport(const Poco::JSON::Object::Ptr&) override { return false; }
    void parameterChanged(const std::string&, const std::string&, const std::string&) override {}
    void setOnConnected(std::function<void()>) override {}
    std::vector<ChannelChanged> channelChangedReports() const {
        std::lock_guard<std::mutex> lock(mutex);
        return channelReports;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        channelReports.clear();
    }

    std::atomic<bool> accept{true};

private:
    mutable std::mutex mutex;
    std::vector<ChannelChanged> channelReports;
};

/// A player on a fresh device root, reporting to a recorder; UCI as each test writes it.
class PlayerControlTest : public ::testing::Test {
protected:
    PlayerControlTest() {
        setApplication({}, {});
        std::filesystem::create_directories(root.file("/mnt/data/conf")); // as main makes it
    }
    ~PlayerControlTest() override {
        player.reset();
        g_channelList.reset();
        // As main does at its end: the sources' last tear-downs (they log)
        // end within the test, not under the next test's log capture.
        vela::Executors::shutdown();
    }

    /// The package "application" with these options of main_config and audio.
    void setApplication(const std::map<std::string, std::string>& mainConfig,
                        const std::map<std::string, std::string>& audio) {
        std::string text = "config settings 'main_config'\n";
        for (const auto& [key, value] : mainConfig) {
            text += "\toption " + key + " '" + value + "'\n";
        }
        text += "\nconfig settings 'audio'\n";
        for (const auto& [key, value] : audio) {
            text += "\toption " + key + " '" + value + "'\n";
        }
        root.writeUciPackage("application", text);
    }
    PlayerControl& start() {
        player = std::make_unique<PlayerControl>(std::make_shared<vela::NullFrameSink>(kFormat), kFormat,
                                                 PlayerLinks{*device, &reports});
        return *player;
    }
    std::optional<std::string> uci(const std::string& key) const {
        std::string value;
        return device->getConfigValue(key, &value) ? std::optional<std::string>(value) : std::nullopt;
    }
    Poco::JSON::Object::Ptr channelFile() const {
        return vela::jsonParse(root.readFile("/mnt/data/conf/current_channel.json"));
    }
    void writeChannelList(const std::string& json) {
        root.writeFile("/mnt/data/conf/channel_list.json", json);
        g_channelList = std::make_unique<ChannelList>(device->getDataDir());
        g_channelList->reloadFromPersistency();
    }
    int reportsSent() const { return static_cast<int>(reports.channelChangedReports().size()); }

    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    vela::test::LogCapture log;
    RecordingReports reports;
    std::unique_ptr<PlayerControl> player;
};

TEST_F(PlayerControlTest, RestoresStoredVolumeOrFallsBackToFifty) {
    static const struct {
        const char* name;
        std::optional<std::string> stored;
        int volume;
        const char* message;
    } cases[] = {
        {"absent", std::nullopt, 50, "unable to load saved value. setting to 50%"},
        {"not a number", std::string("abc"), 50, "stored volume is invalid: 'abc' setting to 50%"},
        {"above 100", std::string("150"), 50, "stored volume is invalid: '150' setting to 50%"},
        {"negative", std::string("-5"), 50, "stored volume is invalid: '-5' setting to 50%"},
        {"valid", std::string("70"), 70, "restoring saved volume: 70%"},
        {"zero", std::string("0"), 0, "restoring saved volume: 0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> audio;
        if (c.stored) {
            audio["player_volume_percent"] = *c.stored;
        }
        setApplication({}, audio);
        log.clear();
        start();
        EXPECT_EQ(c.volume, player->getVolume());
        EXPECT_EQ(std::to_string(c.volume), uci("application.audio.player_volume_percent").value_or("<absent>"));
        EXPECT_EQ(1, log.count(c.message)) << log.dump();
        player.reset();
    }
}

TEST_F(PlayerControlTest, RestoresCrossfadeWithinRange) {
    static const struct {
        const char* name;
        std::optional<std::string> stored;
        int ms;
        std::string stays;
        const char* message;
    } cases[] = {
        {"absent", std::nullopt, 0, "0", "stored crossFadeTime is invalid: '' setting to 0"},
        {"not a number", std::string("abc"), 0, "0", "stored crossFadeTime is invalid: 'abc' setting to 0"},
        {"huge", std::string("999999"), 12000, "999999", "crossFadeTime 999999 out of range, using 12000"},
        {"negative", std::string("-1"), 0, "-1", "crossFadeTime -1 out of range, using 0"},
        {"valid", std::string("2500"), 2500, "2500", "restoring saved crossFadeTime: 2500%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> audio;
        if (c.stored) {
            audio["local_crossfade_ms"] = *c.stored;
        }
        setApplication({}, audio);
        log.clear();
        start();
        EXPECT_EQ(c.ms, player->getCrossfadeTime());
        EXPECT_EQ(c.stays, uci("application.audio.local_crossfade_ms").value_or("<absent>"));
        EXPECT_EQ(1, log.count(c.message)) << log.dump();
        player.reset();
    }
}

TEST_F(PlayerControlTest, SettersClampAndStoreWhatTheyUse) {
    setApplication({}, {{"player_volume_percent", "40"}, {"local_crossfade_ms", "100"}});
    start();
    player->setVolume(150, true);
    EXPECT_EQ(100, player->getVolume());
    EXPECT_EQ("100", uci("application.audio.player_volume_percent"));
    EXPECT_EQ(1, log.count("volume 150 out of range, using 100", Poco::Message::PRIO_WARNING)) << log.dump();
    // Not stored: the shutdown's silence leaves the setting alone.
    player->setVolume(-5, false);
    EXPECT_EQ(0, player->getVolume());
    EXPECT_EQ("100", uci("application.audio.player_volume_percent"));
    player->setCrossfadeTime(20000);
    EXPECT_EQ(12000, player->getCrossfadeTime());
    EXPECT_EQ("12000", uci("application.audio.local_crossfade_ms"));
    EXPECT_EQ(1, log.count("new fadeTime 12000")) << log.dump();
}

// The stored value and the applied one come from the same caller: after a
// race of setters the key holds the volume in effect.
TEST_F(PlayerControlTest, ConcurrentVolumeSettersLeaveOneValue) {
    start();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    player->setVolume(20 + 30 * t + i, true);
                    player->setMuted(i % 2 == 0);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(std::to_string(player->getVolume()), uci("application.audio.player_volume_percent"));
    }
}

TEST_F(PlayerControlTest, UserAgentEndsInTheMacsLastGroups) {
    start();
    EXPECT_EQ("sonarc-000000", player->getUserAgent()); // "lo"
}

TEST_F(PlayerControlTest, ChangeTimestampsAreUtcOnceMarked) {
    start();
    EXPECT_EQ("", player->getChannelChangedTimestamp());
    EXPECT_EQ("", player->getVolumeChangedTimestamp());
    player->updateChannelChangedTimestamp();
    player->updateVolumeChangedTimestamp();
    // "2026-12-12T19:05:41Z": digits where the mask has 'd'.
    const auto isUtc = [](const std::string& text) {
        const std::string mask = "dddd-dd-ddTdd:dd:ddZ";
        if (text.size() != mask.size()) {
            return false;
        }
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != mask[i]) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(isUtc(player->getChannelChangedTimestamp())) << player->getChannelChangedTimestamp();
    EXPECT_TRUE(isUtc(player->getVolumeChangedTimestamp())) << player->getVolumeChangedTimestamp();
}

TEST_F(PlayerControlTest, SwitchStoresTheChannelInFileAndConfiguration) {
    start();
    const Channel b{"B", "Beta", kDeadHttp + "b", kDeadHttp + "c"};
    player->setCurrentChannel(b, kChannelChangeByLocalApi);
    const Poco::JSON::Object::Ptr file = channelFile();
    ASSERT_FALSE(file.isNull()) << root.readFile("/mnt/data/conf/current_channel.json");
    EXPECT_EQ(1, file->getValue<int>("version"));
    const Channel stored = Channel::fromJson(file->getObject("currentChannel"));
    EXPECT_EQ("B", stored.id);
    EXPECT_EQ("Beta", stored.name);
    EXPECT_EQ(b.mainUrl, stored.mainUrl);
    EXPECT_EQ(b.fallbackUrl, stored.fallbackUrl);
    // Written with an indent of 4.
    EXPECT_NE(std::string::npos, root.readFile("/mnt/data/conf/current_channel.json").find("\n    \"version\""));
    EXPECT_EQ(b.mainUrl, uci("application.main_config.playback_url"));
    EXPECT_EQ(b.fallbackUrl, uci("application.main_config.failover_url"));
    EXPECT_EQ("Beta", player->getCurrentChannel().name);
    EXPECT_EQ(1, log.count("main url changed from '' to '" + b.mainUrl + "'")) << log.dump();
    EXPECT_EQ(1, log.count("load source url name: 'FALLBACK'")) << log.dump();
}

// Only one report is ever pending; a portal command's change cancels it.
TEST_F(PlayerControlTest, ReportsFollowTheLastChangeBeforeTheTick) {
    static const struct {
        const char* name;
        std::vector<ChannelChangeReason> reasons;
        int reports;
    } cases[] = {
        {"local API", {kChannelChangeByLocalApi}, 1},
        {"action then local API", {kChannelChangeByAction, kChannelChangeByLocalApi}, 1},
        {"local API then portal", {kChannelChangeByLocalApi, kChannelChangeByPortal}, 0},
        {"portal", {kChannelChangeByPortal}, 0},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        reports.clear();
        for (const ChannelChangeReason reason : c.reasons) {
            player->setCurrentChannel(Channel{"R" + std::to_string(reason), "", "", ""}, reason);
        }
        player->tick();
        player->tick();
        EXPECT_EQ(c.reports, reportsSent()) << log.dump();
        const ChannelChangeReason last = c.reasons.back();
        if (c.reports == 1) {
            EXPECT_EQ("R" + std::to_string(last), reports.channelChangedReports().at(0).channelId);
            EXPECT_EQ(last, reports.channelChangedReports().at(0).reason);
        }
        EXPECT_EQ(last != kChannelChangeByPortal ? 1 : 0,
                  log.count("CHANNEL_CHANGED report requested: chId='R" + std::to_string(last) +
                            "' reason=" + std::to_string(last)))
            << log.dump();
    }
}

// The outcome of a report is logged; without a link to report to, it fails.
TEST_F(PlayerControlTest, ReportOutcomeIsLogged) {
    static const struct {
        const char* name;
        bool linked;
        bool accept;
        std::string message;
    } cases[] = {
        {"accepted", true, true, "CHANNEL_CHANGED notified. chId='L' reason=2"},
        {"refused", true, false, "failed sending CHANNEL_CHANGED to portal"},
        {"no link", false, true, "failed sending CHANNEL_CHANGED to portal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.accept = c.accept;
        player = std::make_unique<PlayerControl>(std::make_shared<vela::NullFrameSink>(kFormat), kFormat,
                                                 PlayerLinks{*device, c.linked ? &reports : nullptr});
        log.clear();
        player->setCurrentChannel(Channel{"L", "", "", ""}, kChannelChangeByLocalApi);
        player->tick();
        EXPECT_EQ(1, log.count(c.message)) << log.dump();
        player.reset();
    }
}

// A switch that cannot be stored still plays, reports and keeps the channel,
// but the caller hears of the failure.
TEST_F(PlayerControlTest, FailedStoreIsReportedAfterTheSwitch) {
    start();
    root.writeFile("/mnt/data/conf/current_channel.json/blocker", "");
    const Channel b{"B", "", kDeadHttp + "b", ""};
    EXPECT_THROW(player->setCurrentChannel(b, kChannelChangeByLocalApi), vela::InputOutputException);
    EXPECT_EQ(1, log.count("failed to store current channel: ", Poco::Message::PRIO_ERROR)) << log.dump();
    EXPECT_EQ("B", player->getCurrentChannel().id);
    EXPECT_EQ(b.mainUrl, uci("application.main_config.playback_url"));
    EXPECT_EQ(1, log.count("load source url name: 'MAIN'")) << log.dump();
    player->tick();
    EXPECT_EQ(1, reportsSent()) << log.dump();
}

// A channel's URL may carry a password: each file of channels is its owner's
// only once read and once written, also where an earlier version left it
// readable by all.
TEST_F(PlayerControlTest, ChannelFilesAreTheOwnersOnly) {
    namespace fs = std::filesystem;
    const struct {
        const char* file;
        std::string content;
        std::function<std::string()> read; // the main URL read from the file
        std::function<void()> write;
    } cases[] = {
        {"/mnt/data/conf/current_channel.json",
         R"({"version": 1, "currentChannel": {"id": "F", "name": "", "mainUrl": "http://u:secret@file/m",
             "fallbackUrl": ""}})",
         [&] {
             start();
             return player->getCurrentChannel().mainUrl;
         },
         [&] {
             player->setCurrentChannel(Channel{"B", "", "http://u:secret@127.0.0.1:9/b", ""}, kChannelChangeByLocalApi);
         }},
        {"/mnt/data/conf/channel_list.json",
         R"({"version": 1, "channels": [{"id": "F", "name": "", "mainUrl": "http://u:secret@file/m",
             "fallbackUrl": ""}]})",
         [&] {
             g_channelList = std::make_unique<ChannelList>(device->getDataDir());
             g_channelList->reloadFromPersistency();
             return g_channelList->findChannel("F").value_or(Channel{}).mainUrl;
         },
         [&] {
             g_channelList->replaceAll(2, {Channel{"B", "", "http://u:secret@127.0.0.1:9/b", ""}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = root.file(c.file);
        const auto modeOf = [&] { return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all); };
        const auto readableByAll = [&] {
            fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
        };
        root.writeFile(c.file, c.content);
        readableByAll();
        EXPECT_EQ(c.read(), "http://u:secret@file/m");
        EXPECT_EQ(modeOf(), 0600u);
        readableByAll();
        c.write();
        EXPECT_NE(root.readFile(c.file).find("127.0.0.1:9/b"), std::string::npos);
        EXPECT_EQ(modeOf(), 0600u);
    }
}

// Part of a switch: what each kind of main URL makes.
TEST_F(PlayerControlTest, MainUrlByScheme) {
    const std::string rtp = "rtp://127.0.0.1:" + std::to_string(vela::test::freeRtpPort());
    const struct {
        const char* name;
        std::string url;
        std::string message;
        bool retried;
    } cases[] = {
        {"http", kDeadHttp + "x", "load source url name: 'MAIN'", false},
        {"upper-case scheme", "HTTP://127.0.0.1:9/x", "load source url name: 'MAIN'", false},
        {"ftp", "ftp://127.0.0.1/x", "unable to load source 'ftp://127.0.0.1/x' - unknown scheme", true},
        {"rtp", rtp, "loaded url: " + rtp, false},
        {"not parsable", "http://[::1", "could not load an URL from 'http://[::1'. will remove main track.", false},
        {"empty", "", "could not load an URL from ''. will remove main track.", false},
    };
    start();
    player->setCurrentChannel(Channel{"0", "", kDeadHttp + "start", ""}, kChannelChangeByPortal);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        player->setCurrentChannel(Channel{"1", "", c.url, ""}, kChannelChangeByPortal);
        EXPECT_EQ(1, log.count(c.message)) << log.dump();
        const std::string retry = "url '" + c.url + "' is valid but couldn't load track. will remove main track";
        EXPECT_EQ(c.retried ? 1 : 0, log.count(retry)) << log.dump();
        player->tick();
        player->tick();
        EXPECT_EQ(c.retried ? 3 : 0, log.count(retry)) << log.dump();
        // Set apart for the next case: another URL ends the retries.
        player->setCurrentChannel(Channel{"0", "", kDeadHttp + "between", ""}, kChannelChangeByPortal);
        log.clear();
        player->tick();
        EXPECT_EQ(0, log.count("is valid but couldn't load track")) << log.dump();
    }
}

// The priority stream keeps 60 ms and no packets; a channel's streams ride out
// a sender's pause on 58 s of packets and 2 s of sound.
TEST_F(PlayerControlTest, RtpUrlsGetTheBuffersOfTheirRole) {
    const struct {
        const char* key;
        const char* name;
        std::vector<std::string> stages;
        std::string absent;
    } cases[] = {
        {"priority_url", "PRIORITY", {": duration=60ms"}, "Packet Fifo"},
        {"playback_url", "MAIN", {"Packet Fifo", ": duration=58000ms", "PCM Fifo", ": duration=2000ms"}, ""},
        {"failover_url", "FALLBACK", {"Packet Fifo", ": duration=58000ms", "PCM Fifo", ": duration=2000ms"}, ""},
    };
    std::map<std::string, std::string> mainConfig;
    for (const auto& c : cases) {
        // Upper case: the URI parser lowers the scheme.
        mainConfig[c.key] =
            "RTP://127.0.0.1:" + std::to_string(vela::test::freeRtpPort()) + "?format=mulaw&rate=8000&channels=1";
    }
    setApplication(mainConfig, {});
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logger = std::string("src.") + c.name;
        std::string loaded;
        EXPECT_TRUE(vela::test::eventually(
            [&] {
                for (const auto& text : log.texts(logger)) {
                    if (text.rfind("source loaded: ", 0) == 0) {
                        loaded = text;
                    }
                }
                return !loaded.empty();
            },
            10s))
            << log.dump();
        for (const auto& stage : c.stages) {
            EXPECT_NE(loaded.find(stage), std::string::npos) << stage << " in " << loaded;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(loaded.find(c.absent), std::string::npos) << loaded;
        }
    }
    EXPECT_EQ(0, log.count("", Poco::Message::PRIO_WARNING)) << log.dump();
}

// The status work applies the stored schedule; a new one applies at the next.
TEST_F(PlayerControlTest, StatusUpdateAppliesTheSchedule) {
    setApplication({{"schedule", std::string(672, '0')}}, {});
    start();
    root.clearCalls();
    player->updateStatus();
    EXPECT_EQ(root.calls(), std::vector<std::string>{"write /sys/class/gpio/gpio17/value 0"});
    EXPECT_EQ(1, log.count("scheduler state: state=INACTIVE")) << log.dump();
    player->updateStatus();
    EXPECT_EQ(root.calls().size(), 1u) << "only changes apply";

    player->setSchedule("");
    EXPECT_EQ("", uci("application.main_config.schedule").value_or("<absent>"));
    EXPECT_EQ(root.calls().size(), 1u);
    player->updateStatus();
    EXPECT_EQ(root.calls().back(), "write /sys/class/gpio/gpio17/value 1");
}

TEST_F(PlayerControlTest, StartsFromConfigurationOverTheFile) {
    root.writeFile("/mnt/data/conf/current_channel.json",
                   R"({"version": 1, "currentChannel": {"id": "F", "name": "File", "mainUrl": "http://file/m",
                       "fallbackUrl": "http://file/f"}})");
    setApplication({{"playback_url", "ftp://127.0.0.1/x"}}, {});
    start();
    const Channel channel = player->getCurrentChannel();
    EXPECT_EQ("F", channel.id);
    EXPECT_EQ("File", channel.name);
    EXPECT_EQ("ftp://127.0.0.1/x", channel.mainUrl);
    EXPECT_EQ("http://file/f", channel.fallbackUrl); // no failover_url key
    EXPECT_EQ(1, log.count("fallback URL is not set")) << log.dump();
    EXPECT_EQ(1, log.count("priority URL is not set")) << log.dump();
    EXPECT_EQ(1, log.count("loaded current channel from persistency:\n{\"id\":\"F\",\"name\":\"File\"")) << log.dump();
    // A main URL without a source at start is retried like one set later.
    player->tick();
    EXPECT_EQ(1, log.count("url 'ftp://127.0.0.1/x' is valid but couldn't load track. will remove main track"))
        << log.dump();
}

TEST_F(PlayerControlTest, UnusableChannelFileLeavesTheChannelEmpty) {
    static const struct {
        const char* name;
        std::optional<std::string> text;
        const char* message;
    } cases[] = {
        {"missing", std::nullopt, "exception loading current channel. what='"},
        {"not JSON", std::string("{\"version\": 1,"), "exception loading current channel. what='"},
        {"version 2", std::string(R"({"version": 2, "currentChannel": {}})"),
         "current channel persistency is invalid: have=2 expected=1"},
        {"no channel", std::string(R"({"version": 1})"), "exception loading current channel. what='"},
        {"missing key", std::string(R"({"version": 1, "currentChannel": {"id": "A", "name": "", "mainUrl": ""}})"),
         "exception loading current channel. what='"},
        {"channel a string", std::string(R"({"version": 1, "currentChannel": "A"})"),
         "exception loading current channel. what='"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            root.writeFile("/mnt/data/conf/current_channel.json", *c.text);
        } else {
            root.remove("/mnt/data/conf/current_channel.json");
        }
        log.clear();
        start();
        EXPECT_EQ(1, log.count(c.message, Poco::Message::PRIO_ERROR)) << log.dump();
        EXPECT_EQ("", player->getCurrentChannel().id);
        player.reset();
    }
}

// The list's entry for the current id wins on the next tick, without
// touching the configuration.
TEST_F(PlayerControlTest, TickFollowsTheListsUrls) {
    setApplication({{"playback_url", kDeadHttp + "old"}}, {});
    root.writeFile("/mnt/data/conf/current_channel.json",
                   R"({"version": 1, "currentChannel": {"id": "A", "name": "", "mainUrl": "", "fallbackUrl": ""}})");
    writeChannelList(R"({"version": 1, "channels": [{"id": "A", "name": "", "mainUrl": ")" + kDeadHttp +
                     R"(new", "fallbackUrl": ""}]})");
    start();
    player->tick();
    EXPECT_EQ(1, log.count("MAIN URL changed: curr_url=" + kDeadHttp + "old, new_url=" + kDeadHttp + "new",
                           Poco::Message::PRIO_NOTICE))
        << log.dump();
    EXPECT_EQ(kDeadHttp + "new", player->getCurrentChannel().mainUrl);
    EXPECT_EQ(kDeadHttp + "old", uci("application.main_config.playback_url"));
    log.clear();
    player->tick();
    EXPECT_EQ(0, log.count("URL changed")) << log.dump();
}

// Users hold the guard while they use the instance; destruction waits for
// them, and later users find none.
TEST_F(PlayerControlTest, GuardKeepsTheInstanceWhileUsed) {
    createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
    std::atomic<bool> stop{false};
    std::atomic<int> used{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop) {
                try {
                    PlayerControlUse player;
                    player->getCurrentChannel();
                    player->setVolume(30, false);
                    ++used;
                } catch (const vela::InvalidStateException&) {
                    ++refused;
                }
            }
        });
    }
    ASSERT_TRUE(vela::test::eventually([&] { return used > 10; }, 5s));
    destroyPlayerControl();
    EXPECT_EQ(nullptr, g_playerControl);
    ASSERT_TRUE(vela::test::eventually([&] { return refused > 10; }, 5s));
    stop = true;
    for (std::thread& user : users) {
        user.join();
    }
    destroyPlayerControl(); // a second time does nothing
}

} // namespace
