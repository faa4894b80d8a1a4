// ctest-labels: threads
// ctest-batch
// The actions run against a real player, channel list and content stores on
// a fresh device root (reports recorded, nothing downloaded, a null output).
#include "schedule/ActionFactory.h"

#include "content/AssetBundleManager.h"
#include "content/LocalAssetManager.h"
#include "platform/Device.h"
#include "player/ChannelList.h"
#include "player/PlayerControl.h"
#include "player/SettingsQueue.h"

#include "DeviceRoot.h"
#include "Exception.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "RecordedReports.h"
#include "ScheduledExecutor.h"
#include "Services.h"
#include "audio/NullFrameSink.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using sonarc::test::DeviceRoot;
using sonarc::test::RecordedReports;
using sonarc::test::UseDeviceRoot;

namespace {

// Executes actions made from JSON and reads their effect in three places: the captured log, the
// player's current state and the recorded parameter reports. The fixture owns the stores, the
// executor and the settings queue, and gives Services the addresses of their holders, so a test
// can take a store away after an action was made. The player control and the channel list are
// globals, which the fixture sets up and tears down around each test. Settings are applied later
// on the settings queue, so a test has to call settled() before it looks at their result.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

Asset asset(const std::string& id, bool enabled, int volume) {
    Asset a;
    a.id = id;
    a.enabled = enabled;
    a.volume = volume;
    return a;
}

// The main URL ends in the id, so a test can tell from the URL alone which channel the player has
// taken.
std::string channelJson(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"Channel )" + id + R"(","mainUrl":"http://127.0.0.1:9/)" + id +
           R"(","fallbackUrl":""})";
}

class ActionsTest : public ::testing::Test {
protected:
    // The members below are all built before this body runs, so the device and the asset store are
    // ready to use. The channel file has to be written before reloadFromPersistency() reads it,
    // and the list is loaded before the player is created.
    ActionsTest() {
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        root.writeUciPackage("application", "config settings 'main_config'\n\nconfig settings 'audio'\n");
        root.writeFile("/mnt/data/conf/channel_list.json",
                       R"({"version":1,"channels":[)" + channelJson("A") + "," + channelJson("B") + "]}");
        g_channelList = std::make_unique<ChannelList>(device->getDataDir());
        g_channelList->reloadFromPersistency();
        createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
        // The three assets cover the cases the tests need: a1 with a volume of its own other than
        // 100, a2 disabled, and a3 as a second playable one for the rotation.
        assets->setAssets({asset("a1", true, 80), asset("a2", false, 100), asset("a3", true, 100)});
    }
    // The player was given a reference to the device, so it has to go here, before the members are
    // destroyed.
    ~ActionsTest() override {
        destroyPlayerControl();
        g_channelList.reset();
    }

    std::shared_ptr<Action> make(const std::string& json) {
        return ActionFactory::create(services, vela::jsonParse(json));
    }
    // A failed assertion in here leaves only this helper, not the test that called it; the checks
    // after the call still run. Waiting for the queue at the end makes the helper fit for settings
    // as well as for actions that take effect at once.
    void run(const std::string& json) {
        const std::shared_ptr<Action> action = make(json);
        ASSERT_TRUE(action) << json;
        action->execute();
        settled();
    }
    /// Once what the settings queue holds has run.
    void settled() {
        // The promise is shared with the queued task because the wait below can give up after five
        // seconds. A task that runs later than that still finds a live promise.
        auto done = std::make_shared<std::promise<void>>();
        // Works because the queue runs its entries in order: once the mark has run, everything
        // added before it has run too.
        settings->add([done] { done->set_value(); }, "mark");
        EXPECT_EQ(std::future_status::ready, done->get_future().wait_for(std::chrono::seconds(5)));
    }
    /// The EVENT source's record of what it was handed.
    int queued(const std::string& id, const std::string& gain) const {
        // The gain is the volume divided by 100 and printed with six decimals: 80 is logged as
        // 0.800000. The path is the data directory followed by the asset's id, so the id must
        // match exactly.
        return log.count("enqueued event: path='" + device->getDataDir() + "/assets/data/" + id + "' gain=" + gain);
    }
    int queuedAny() const { return log.count("enqueued event: "); }

    DeviceRoot root;
    // The order of these members matters, since they are built from top to bottom and destroyed in
    // reverse. The root has to be in use before createDevice() runs, and the stores below take
    // their directory from the device.
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(Storage{device->getDataDir(), 0});
    std::unique_ptr<LocalAssetManager> assets = std::make_unique<LocalAssetManager>(*device, storage);
    std::unique_ptr<AssetBundleManager> bundles =
        std::make_unique<AssetBundleManager>(device->getDataDir() + "/conf", *assets);
    std::unique_ptr<PlayerReports> reportsHolder = std::make_unique<RecordedReports>();
    // The same object under its real type. The holder keeps ownership, so this reference is valid
    // only as long as the holder is not reset or given another object.
    RecordedReports& reports = static_cast<RecordedReports&>(*reportsHolder);
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 1, "default");
    // The executor is looked up through the lambda whenever the queue asks for it. Being declared
    // after the executor, the queue is destroyed first.
    std::unique_ptr<SettingsQueue> settings =
        std::make_unique<SettingsQueue>([this]() -> vela::ScheduledExecutor& { return *executor; });
    // Holds the addresses of the smart pointers and not of the objects they own, so a later
    // reset() of assets or bundles is seen by actions that already exist.
    const Services services{[this] {
        Services::Holders holders{&device, nullptr, &executor, &reportsHolder, &g_channelList, &assets, &bundles};
        holders.settingsQueue = &settings;
        return holders;
    }()};
};

TEST_F(ActionsTest, PlayAssetQueuesWithTheGainItsVolumeGives) {
    // Without a volume the asset's own one counts, so a1 plays at 0.8. A given volume replaces it,
    // and 0 is a real value that queues a silent play. Force overrides only the disabled mark: the
    // unknown asset still fails with it.
    const struct {
        const char* parameters;
        const char* id;
        const char* gain; // nullptr: nothing queued
        const char* logged;
    } cases[] = {
        {R"({"assetId":"a1"})", "a1", "0.800000", "PLAY_ASSET: enqueueing asset 'a1' with gain=80"},
        {R"({"assetId":"a1","volume":150})", "a1", "1.500000", "PLAY_ASSET: enqueueing asset 'a1' with gain=150"},
        {R"({"assetId":"a1","volume":"0"})", "a1", "0.000000", "PLAY_ASSET: enqueueing asset 'a1' with gain=0"},
        {R"({"assetId":"a2"})", "a2", nullptr, "PLAY_ASSET: will NOT play (disabled) 'a2' - force not set"},
        {R"({"assetId":"a2","force":"OFF"})", "a2", nullptr,
         "PLAY_ASSET: will NOT play (disabled) 'a2' - force not set"},
        {R"({"assetId":"a2","force":"ON","volume":200})", "a2", "2.000000",
         "PLAY_ASSET: enqueueing asset 'a2' with gain=200"},
        {R"({"assetId":"nope","force":"ON"})", "nope", nullptr, "PLAY_ASSET: failed to load asset nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        // The capture belongs to the fixture and would otherwise still hold the lines of the
        // earlier cases.
        log.clear();
        run(std::string(R"({"type":"PLAY_ASSET","parameters":)") + c.parameters + "}");
        EXPECT_EQ(1, log.count(c.logged)) << log.dump();
        if (c.gain != nullptr) {
            EXPECT_EQ(1, queued(c.id, c.gain)) << log.dump();
        } else {
            EXPECT_EQ(0, queuedAny()) << log.dump();
        }
    }
}

TEST_F(ActionsTest, PlayFromBundleFollowsTheRotation) {
    ASSERT_EQ(vela::ReturnCode::OK,
              bundles->store(vela::jsonParse(
                  R"({"id":"r","type":"ROTATION","version":1,"parameters":{"assets":["a1","a2","a3"]}})")));
    // A bundle without a single playable asset can be stored all the same, a2 being disabled and x
    // unknown. The failure shows only when something is to be played from it.
    ASSERT_EQ(vela::ReturnCode::OK,
              bundles->store(vela::jsonParse(
                  R"({"id":"dead","type":"ROTATION","version":1,"parameters":{"assets":["a2","x"]}})")));
    const std::shared_ptr<Action> own = make(R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"r"}})");
    const std::shared_ptr<Action> loud =
        make(R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"r","volume":120}})");
    ASSERT_TRUE(own && loud);
    // a2 is disabled: a1, a3, a1, a3, whoever asks.
    own->execute();
    loud->execute();
    own->execute();
    EXPECT_EQ(2, queued("a1", "0.800000")) << log.dump();
    EXPECT_EQ(1, queued("a3", "1.200000")) << log.dump();
    EXPECT_EQ(1, log.count("PLAY_FROM_BUNDLE: will play - bundle=r asset=a3 gain=120"));
    EXPECT_EQ(2, log.count("PLAY_FROM_BUNDLE: will play - bundle=r asset=a1 gain=80"));
    EXPECT_EQ(3, queuedAny());

    log.clear();
    run(R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"none"}})");
    // An unknown bundle and a bundle with nothing to play are told apart by their error texts, and
    // neither queues anything.
    EXPECT_EQ(1, log.count("unable to play from 'none'. object not found.", Poco::Message::PRIO_ERROR));
    run(R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"dead"}})");
    EXPECT_EQ(1, log.count("unable to play from 'dead'. assetID is empty", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(0, queuedAny());
}

TEST_F(ActionsTest, FlushDropsWhatWasQueued) {
    run(R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1"}})");
    run(R"({"type":"FLUSH_EVENTS","parameters":{}})");
    EXPECT_EQ(1, log.count("FLUSH_EVENTS: flushing events now...", Poco::Message::PRIO_INFORMATION));
    // This line names the queue that is flushed, which shows that the action's call got through to
    // the player.
    EXPECT_EQ(1, log.count("flushing all events from \"local files\"")) << log.dump();
}

TEST_F(ActionsTest, SetChannelSwitchesToAListedChannel) {
    const std::shared_ptr<Action> toB = make(R"({"type":"SET_CHANNEL","parameters":{"channelId":"B"}})");
    // An action for an unlisted channel can be made, because the id is looked up only when the
    // action runs.
    const std::shared_ptr<Action> toC = make(R"({"type":"SET_CHANNEL","parameters":{"channelId":"C"}})");
    ASSERT_TRUE(toB && toC);
    const Channel before = PlayerControlUse()->getCurrentChannel();
    toC->execute();
    EXPECT_EQ(1, log.count("SET_CHANNEL aborted: unable to find channel with id=C", Poco::Message::PRIO_NOTICE));
    EXPECT_EQ(before.id, PlayerControlUse()->getCurrentChannel().id);
    // Empty timestamps mean that nothing has changed yet. An aborted switch must leave both of
    // them that way.
    EXPECT_EQ("", PlayerControlUse()->getChannelChangedTimestamp());
    EXPECT_EQ("", PlayerControlUse()->getVolumeChangedTimestamp());

    toB->execute();
    EXPECT_EQ(1, log.count("SET_CHANNEL: setting channel to id=B", Poco::Message::PRIO_INFORMATION));
    const Channel current = PlayerControlUse()->getCurrentChannel();
    EXPECT_EQ("B", current.id);
    EXPECT_EQ("http://127.0.0.1:9/B", current.mainUrl);
    EXPECT_NE("", PlayerControlUse()->getChannelChangedTimestamp());
    // A channel switch stamps the volume as well, although no volume was set here.
    EXPECT_NE("", PlayerControlUse()->getVolumeChangedTimestamp());

    // A channel the list gains later is found by the same action.
    g_channelList->replaceAll(2, {Channel::fromJson(vela::jsonParse(channelJson("C")))});
    toC->execute();
    EXPECT_EQ("C", PlayerControlUse()->getCurrentChannel().id);
}

// A setting that took is reported, as the action's; a volume is stamped too.
TEST_F(ActionsTest, SetParameterReportsAndStampsOnlyWhatWasSet) {
    run(R"({"type":"SET_PARAMETER","parameters":{"parameter":"application.audio.local_crossfade_ms","value":"500"}})");
    // The crossfade setting was applied, but only a change of the volume may set this stamp.
    EXPECT_EQ("", PlayerControlUse()->getVolumeChangedTimestamp());
    // 150 is fine as the volume of a play action but not as the player's own volume, so the value
    // is refused when it is applied and not when the action is made.
    run(R"({"type":"SET_PARAMETER","parameters":{"parameter":"application.audio.volume","value":"150"}})");
    EXPECT_EQ(1, log.count("SET_PARAMETER action: failed to set 'application.audio.volume'='150'. reason='" +
                               vela::ReturnCode::E_BADVAL.text + "'",
                           Poco::Message::PRIO_ERROR))
        << log.dump();
    EXPECT_EQ("", PlayerControlUse()->getVolumeChangedTimestamp());
    run(R"({"type":"SET_PARAMETER","parameters":{"parameter":"no.such.key","value":"1"}})");
    run(R"({"type":"SET_PARAMETER","parameters":{"parameter":"application.audio.volume","value":40}})");
    EXPECT_NE("", PlayerControlUse()->getVolumeChangedTimestamp());
    EXPECT_EQ(1, log.count("SET_PARAMETER action: will set parameter='application.audio.volume' value='40'",
                           Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(500, PlayerControlUse()->getCrossfadeTime());
    EXPECT_EQ(40, PlayerControlUse()->getVolume());
    // The whole list is compared, so it also proves that the refused volume and the unknown key
    // were not reported. The entries stand in the order in which the settings were applied.
    EXPECT_EQ((std::vector<std::string>{"application.audio.local_crossfade_ms=500 ACTION",
                                        "application.audio.volume=40 ACTION"}),
              reports.parameterChanges());
}

// The schedule's setting waits its turn behind the settings before it, and
// does not hold the trigger engine meanwhile.
TEST_F(ActionsTest, SetParameterWaitsItsTurnOnTheSettingsQueue) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the queue until the test releases it. The lambda holds its own copy of the shared
    // future, so it does not depend on the local variable.
    settings->add([released] { released.wait(); }, "earlier");
    const auto start = std::chrono::steady_clock::now();
    make(R"({"type":"SET_PARAMETER","parameters":{"parameter":"application.audio.volume","value":"30"}})")->execute();
    // If execute() waited for its setting, it would never return, as the release comes only
    // further down.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Gives a setting that wrongly overtakes the blocked entry time to show itself before the
    // checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(30, PlayerControlUse()->getVolume()) << "applied before its turn";
    EXPECT_TRUE(reports.parameterChanges().empty());
    // Has to come before settled(), whose mark stands behind the blocked entry and would otherwise
    // run into its timeout.
    release.set_value();
    settled();
    EXPECT_EQ(30, PlayerControlUse()->getVolume());
    EXPECT_EQ(std::vector<std::string>{"application.audio.volume=30 ACTION"}, reports.parameterChanges());
}

// Without the player or a store the action throws for its caller to log.
TEST_F(ActionsTest, MissingPlayerOrStoreThrows) {
    // The actions are made while everything still exists, so the exceptions below come from
    // running them and not from making them.
    const std::shared_ptr<Action> play = make(R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1"}})");
    const std::shared_ptr<Action> flush = make(R"({"type":"FLUSH_EVENTS","parameters":{}})");
    const std::shared_ptr<Action> bundle = make(R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"r"}})");
    destroyPlayerControl();
    // At this point both stores are still there, so the missing player alone makes these two
    // throw.
    EXPECT_THROW(play->execute(), vela::InvalidStateException);
    EXPECT_THROW(flush->execute(), vela::InvalidStateException);
    // The bundle store was built with a reference to the asset store, so it has to go first.
    bundles.reset();
    assets.reset();
    EXPECT_THROW(play->execute(), vela::InvalidStateException);
    EXPECT_THROW(bundle->execute(), vela::InvalidStateException);
    // The fixture's destructor destroys the player control once more, so a new one is put in place
    // for it.
    createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
}

} // namespace
