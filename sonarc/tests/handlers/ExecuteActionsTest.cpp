// ctest-labels: threads
// ctest-batch
// EXECUTE_ACTIONS: the answers to bad input, and the actions of one message
// run once each, in the message's order, after the answer.
#include "handlers/ApiHandlers.h"

#include "content/LocalAssetManager.h"
#include "platform/Device.h"
#include "player/PlayerControl.h"
#include "player/SettingsQueue.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "RecordedReports.h"
#include "Services.h"
#include "ScheduledExecutor.h"
#include "audio/NullFrameSink.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::RecordedReports;
using sonarc::test::UseDeviceRoot;
using vela::test::eventually;

namespace {

// Sends EXECUTE_ACTIONS messages to the handler and watches what their actions do afterwards. The
// handler checks the message and answers; the actions then run on the executor, with messages that
// set a parameter going through the settings queue first. Since the work follows the answer, the
// tests observe it through recorded parameter changes and captured log lines, mostly by waiting
// for them. The recorder can be held, which keeps actions from completing while a test looks at
// the answers.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

const std::string kCrossfade = "application.audio.local_crossfade_ms";

/// An action setting the cross-fade to `value`: each reports its value.
std::string setParameter(const std::string& value) {
    // The value is sent as a JSON string, so "boom" passes as a well-formed action and fails only
    // when it runs.
    return R"({"type":"SET_PARAMETER","parameters":{"parameter":")" + kCrossfade + R"(","value":")" + value + R"("}})";
}

/// The handler with a player, an asset store holding a1 and the "default"
/// executor of three workers; the reports record each parameter set.
class ExecuteActionsTest : public ::testing::Test {
protected:
    // Runs when all members exist, which the player needs as it is linked to the device. The
    // configuration gets an empty 'audio' section, the one named in the parameter these tests set.
    ExecuteActionsTest() {
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        root.writeUciPackage("application", "config settings 'main_config'\n\nconfig settings 'audio'\n");
        createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
        Asset a1;
        a1.id = "a1";
        assets->setAssets({a1});
    }
    // The order matters: held reports are let go first so that no worker stays stuck in them, then
    // the executor is shut down, and the player goes last because actions may still use it.
    ~ExecuteActionsTest() override {
        reports.release();
        executor->shutdown(true);
        destroyPlayerControl();
    }

    // Each message carries the same id, req-7, which log lines quote; tests tell messages apart by
    // their content.
    ApiAnswer execute(const std::string& dataJson) {
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"req-7","operation":"EXECUTE_ACTIONS")";
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        return handleExecuteActions(services, std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}")));
    }
    static std::string response(const ApiAnswer& answer) {
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    /// The cross-fade values reported, in order.
    std::vector<std::string> recorded() const {
        const std::string prefix = kCrossfade + "=";
        const std::string suffix = " ACTION";
        std::vector<std::string> values;
        for (const std::string& change : reports.parameterChanges()) {
            values.push_back(change.substr(prefix.size(), change.size() - prefix.size() - suffix.size()));
        }
        return values;
    }
    /// Where a line containing `fragment` first appears in the log; -1 when none.
    long position(const std::string& fragment) const {
        const std::vector<std::string> texts = log.texts();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find(fragment) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(Storage{device->getDataDir(), 0});
    std::unique_ptr<LocalAssetManager> assets = std::make_unique<LocalAssetManager>(*device, storage);
    // Held as the base type because the services take the address of such a pointer; the reference
    // below reaches the same object with its recording functions.
    std::unique_ptr<PlayerReports> reportsHolder = std::make_unique<RecordedReports>();
    RecordedReports& reports = static_cast<RecordedReports&>(*reportsHolder);
    // Gets a function that returns the executor rather than the executor itself; the lambda reads
    // this fixture's member at the time of the call.
    std::unique_ptr<SettingsQueue> settings =
        std::make_unique<SettingsQueue>([this]() -> vela::ScheduledExecutor& { return *executor; });
    // The lambda lets the first holders be given by position and the settings queue by name. It
    // runs during construction, so every member it points to is declared above.
    const Services services{[this] {
        Services::Holders holders{&device, nullptr, &executor, &reportsHolder, nullptr, &assets};
        holders.settingsQueue = &settings;
        return holders;
    }()};
};

// Two kinds of bad element are told apart. One that is no object (5, 7, null) ends the message
// with an error, yet the actions before it still run: in the third-last row 0 and 1 are set and 3
// is not. An object that is no usable action is skipped with a warning, and the rest go on; the
// last row has nine of these between 1 and 10.
TEST_F(ExecuteActionsTest, BadInputIsAnsweredAsWritten) {
    const char* const npe = "exName='Null pointer' code=0 msg=''";
    const struct {
        std::string data;              // "": no data member
        const char* answer;            // nullptr: OK
        std::vector<std::string> runs; // the values set, in order
        int skipped;                   // "null action at index" lines
    } cases[] = {
        {"", npe, {}, 0},
        {"null", npe, {}, 0},
        {"{}", npe, {}, 0},
        {R"({"actions":{"type":"FLUSH_EVENTS","parameters":{}}})", npe, {}, 0},
        {R"({"actions":[]})", nullptr, {}, 0},
        {R"({"actions":[5]})", npe, {}, 0},
        {(R"({"actions":[)" + setParameter("0") + "," + setParameter("1") + ",7," + setParameter("3") + "]}"),
         "field=actions triggerIdx=2 exName='Null pointer'",
         {"0", "1"},
         0},
        {(R"({"actions":[)" + setParameter("0") + ",null]}"), "field=actions triggerIdx=1", {"0"}, 0},
        {(R"({"actions":[{"type":"set_parameter","parameters":{"parameter":"x","value":"1"}},)" + setParameter("1") +
          R"(,{"type":"NOPE","parameters":{}},{"type":"FLUSH_EVENTS"},{"type":"FLUSH_EVENTS","parameters":5},)"
          R"({"type":"FLUSH_EVENTS","parameters":{"a":null}},)"
          R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":201}},)"
          R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":-1}},)"
          R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":12.5}},)"
          R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":"abc"}},)" +
          setParameter("10") + "]}"),
         nullptr,
         {"1", "10"},
         9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // One fixture serves all rows, so the log and the records have to start empty for the
        // counts to belong to the row.
        log.clear();
        reports.clear();
        const ApiAnswer answer = execute(c.data);
        ASSERT_TRUE(answer);
        if (c.answer == nullptr) {
            EXPECT_EQ(R"({"result":"OK"})", response(answer));
        } else {
            EXPECT_TRUE(answer->getResult().isError);
            EXPECT_EQ("INVALID_VALUE", answer->getCode().tag);
            EXPECT_EQ(0u, answer->getMessage().find("error processing EXECUTE_ACTIONS. field=actions triggerIdx="))
                << answer->getMessage();
            EXPECT_NE(std::string::npos, answer->getMessage().find(c.answer)) << answer->getMessage();
            // The text sent to the caller is also what is logged, once, as an error.
            EXPECT_EQ(1, log.count(answer->getMessage(), Poco::Message::PRIO_ERROR));
        }
        EXPECT_EQ(c.skipped, log.count("null action at index ", Poco::Message::PRIO_WARNING)) << log.dump();
        // Waits for at least the expected number; the pause after it leaves time for surplus
        // actions, and the comparison then has to match exactly.
        EXPECT_TRUE(eventually([&] { return recorded().size() >= c.runs.size(); }, 5s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(c.runs, recorded());
    }
    // Looks at the log of the last row, whose first element is "set_parameter". A row added after
    // that one would clear this line away.
    EXPECT_EQ(1, log.count("null action at index 0. skipping...")) << "lower-case type";
}

// However many workers are free, a message's actions run one after the
// other in its order; one that throws (a value that is no number) is logged
// and the next runs.
TEST_F(ExecuteActionsTest, ActionsRunAfterTheAnswerInTheMessagesOrder) {
    // Holds 19 values, 0 to 19 without the 3 that is replaced by "boom".
    std::vector<std::string> expected;
    std::string actions;
    for (int i = 0; i < 20; ++i) {
        const std::string value = i == 3 ? "boom" : std::to_string(i);
        if (i != 3) {
            expected.push_back(value);
        }
        actions += (i ? "," : "") + setParameter(value);
    }
    // With reports held, an action cannot get its value recorded, so the two answers that follow
    // are proven not to wait for the actions.
    reports.hold();
    EXPECT_EQ(R"({"result":"OK"})", response(execute(R"({"actions":[)" + actions + "]}")));
    EXPECT_EQ(R"({"result":"OK"})", response(execute(R"({"actions":[)" + setParameter("777") + "]}")));
    EXPECT_TRUE(recorded().empty()) << "answered before any action ran";
    reports.release();
    // The 19 good values of the first message and the 777 of the second make 20; "boom" is not
    // recorded.
    ASSERT_TRUE(eventually([&] { return recorded().size() == 20; }, 5s)) << log.dump();
    std::vector<std::string> first = recorded();
    // The place of 777 among the others is not fixed, as the order is promised within a message;
    // it is taken out before comparing.
    first.erase(std::find(first.begin(), first.end(), "777"));
    EXPECT_EQ(expected, first);
    // The index counts from 0 and so matches the loop's i == 3.
    EXPECT_TRUE(
        eventually([&] { return log.count("action 3 of msgId='req-7' failed: ", Poco::Message::PRIO_ERROR) == 1; }, 2s))
        << log.dump();
}

// A flush never overtakes the chime queued before it, nor one queued after it.
TEST_F(ExecuteActionsTest, FlushThenPlayKeepsTheChime) {
    // The volume is a string here and is accepted like a number: "150" is a percentage and turns
    // into the gain 1.500000.
    EXPECT_EQ(R"({"result":"OK"})",
              response(execute(R"({"actions":[{"type":"FLUSH_EVENTS","parameters":{}},)"
                               R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":"150"}}]})")));
    const std::string queued = "enqueued event: path='" + device->getDataDir() + "/assets/data/a1' gain=1.500000";
    ASSERT_TRUE(eventually([&] { return position(queued) >= 0; }, 5s)) << log.dump();
    EXPECT_LT(position("flushing all events"), position(queued));
    EXPECT_EQ(1, log.count("PLAY_ASSET: enqueueing asset 'a1' with gain=150"));
    EXPECT_EQ(2, log.count("invoke EXECUTE_ACTIONS msgId='req-7':\n{\"")) << "one line per element";
    // Leaves time for a repeated run to show up before the lines are counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1, log.count("flushing all events")) << "each action ran once";
}

// A message that sets a parameter waits its turn behind the settings before
// it; one that does not is not held by them.
TEST_F(ExecuteActionsTest, OnlyAMessageThatSetsAParameterWaitsForTheSettingsQueue) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This job blocks the settings queue until the test releases it. The future is copied into it,
    // and it takes up one of the three workers, leaving others for the chime.
    settings->add([released] { released.wait(); }, "earlier");
    EXPECT_EQ(R"({"result":"OK"})", response(execute(R"({"actions":[)" + setParameter("5") + "]}")));
    EXPECT_EQ(R"({"result":"OK"})",
              response(execute(R"({"actions":[{"type":"PLAY_ASSET","parameters":{"assetId":"a1"}}]})")));
    EXPECT_TRUE(eventually([&] { return log.count("PLAY_ASSET: enqueueing asset 'a1'") == 1; }, 5s)) << log.dump();
    // The chime of the later message is through by now, so the parameter of the earlier one is
    // seen waiting and not merely slow.
    EXPECT_TRUE(recorded().empty()) << "set before its turn";
    release.set_value();
    EXPECT_TRUE(eventually([&] { return recorded() == std::vector<std::string>{"5"}; }, 5s)) << log.dump();
}

} // namespace
