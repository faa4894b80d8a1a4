// ctest-labels: threads
// ctest-timeout: 120
#include "handlers/ApiHandlers.h"

#include "common/LoggerManager.h"
#include "platform/Device.h"
#include "player/ChannelList.h"
#include "player/PlayerControl.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "ScheduledExecutor.h"
#include "audio/NullFrameSink.h"

#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

namespace {

// The null sink and the player are both given this one format in the fixture's constructor, so the
// two agree.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
// These are paths as the device sees them. The tests hand them to `root`, whose `file()` gives the
// matching host path, so pass them through it before using std::filesystem directly.
const char* const kListFile = "/mnt/data/conf/channel_list.json";
const char* const kCurrentFile = "/mnt/data/conf/current_channel.json";
const char* const kRestoreScript = "/usr/bin/korvel-restore-defaults.sh";

/// A channel object whose URLs lead nowhere (nothing listens on port 9).
std::string channelJson(const std::string& id, const std::string& mainPath = "a") {
    return R"({"id":")" + id + R"(","name":"Channel )" + id + R"(","mainUrl":"http://127.0.0.1:9/)" + mainPath +
           R"(","fallbackUrl":"http://127.0.0.1:9/fb"})";
}

/// The handlers on a fresh device root, with a player (no portal), the
/// executor, the log manager and a channel list of its own.
class ApiHandlersTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so `device` can be asked for its data
    // directory here. The channel list is a global rather than a member, and it is filled only
    // now, after `services` has taken the address of its holder.
    ApiHandlersTest() {
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        root.writeUciPackage("application", "config settings 'main_config'\n");
        g_channelList = std::make_unique<ChannelList>(device->getDataDir());
        createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr});
    }
    // The body runs before the members are destroyed, so the player goes while the device it was
    // linked to still exists. The global list is emptied as well, so the next test starts from its
    // own.
    ~ApiHandlersTest() override {
        destroyPlayerControl();
        g_channelList.reset();
    }

    // Builds the whole request envelope around `dataJson`, which is inserted as raw JSON. An empty
    // string leaves the "data" member out, while "null" sends it with a null value; the tables
    // below use both. The closing brace is added only in the parse call, after the optional
    // member.
    static ApiRequest request(const std::string& operation, const std::string& dataJson) {
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"req-7","operation":")" + operation + '"';
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        return std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}"));
    }
    /// The answer's "response" member as compact JSON.
    static std::string response(const ApiAnswer& answer) {
        // A null answer becomes a text that equals no expected JSON, so a comparison fails with a
        // readable message instead of dereferencing null. The answer's data is not part of this
        // text and has to be checked separately.
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    // An unreadable key gives nullopt, which keeps it apart from a key whose value is empty.
    // Callers that don't need the difference use value_or("").
    std::optional<std::string> uci(const std::string& key) const {
        std::string value;
        return device->getConfigValue(key, &value) ? std::optional<std::string>(value) : std::nullopt;
    }
    // Returned by value, so the caller keeps a copy that does not depend on the temporary made by
    // PlayerControlUse().
    Channel currentChannel() { return PlayerControlUse()->getCurrentChannel(); }
    // The ids come in list order and duplicates are kept, so comparing the result with a vector
    // checks order and count as well as membership.
    std::vector<std::string> listedIds() {
        std::vector<std::string> ids;
        for (const Channel& channel : g_channelList->snapshot().channels) {
            ids.push_back(channel.id);
        }
        return ids;
    }
    ApiAnswer setList(const std::string& dataJson) {
        return handleSetChannelList(services, request("SET_CHANNEL_LIST", dataJson));
    }

    // Members are built from top to bottom and destroyed in reverse, and the order matters: the
    // device is created once the root is in use, `loggers` asks the device for its runtime
    // directory, and `services` takes the addresses of the holders above it.
    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    std::unique_ptr<LoggerManager> loggers = std::make_unique<LoggerManager>(device->getRuntimeDir());
    // The record stores the addresses of the holders, not the objects, so the list created later
    // in the constructor body is still reached. The fourth holder is null, so no handler called
    // here may depend on it.
    const Services services{{&device, &loggers, &executor, nullptr, &g_channelList}};
};

// "req-7" is the fixed id that request() writes into each envelope, so finding it in the answer
// shows that it was copied from the request. The request carries no data, and the handler accepts
// that.
TEST_F(ApiHandlersTest, AnswersCarryTheRequestsIdAndOperation) {
    const ApiAnswer answer = handleMetadataRequest(services, request("METADATA_REQUEST", ""));
    ASSERT_TRUE(answer);
    EXPECT_EQ("req-7", answer->getId());
    EXPECT_EQ("METADATA_REQUEST", answer->getOperation());
    EXPECT_EQ(R"({"result":"OK"})", response(answer));
}

// The executable is replaced by one whose launches `root` records, so the test can count them. The
// handler has to answer without waiting for the delay, and two requests must give two launches
// because they are not merged.
TEST_F(ApiHandlersTest, RebootAnswersAtOnceAndLaunchesTenSecondsLater) {
    root.installStandIn("/sbin/reboot");
    const auto start = std::chrono::steady_clock::now();
    // Any data, or none; a second request schedules a second launch.
    EXPECT_EQ(R"({"result":"OK"})", response(handleReboot(services, request("REBOOT", R"({"x":1})"))));
    EXPECT_EQ(R"({"result":"OK"})", response(handleReboot(services, request("REBOOT", ""))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(log.contains("device will reboot in aprox. 10 seconds"));
    // With both answers given in under 1 s, the 9 s sleep ends before the 10 s mark, so a recorded
    // launch would be too early. The poll of up to 5 s then covers the due time with room for a
    // slow machine.
    std::this_thread::sleep_for(9s);
    EXPECT_TRUE(root.runs().empty()) << "launched early";
    EXPECT_TRUE(vela::test::eventually([&] { return root.runs().size() == 2; }, 5s));
    EXPECT_EQ("/sbin/reboot", root.runs().at(0));
}

// Unlike the reboot, this launch is not delayed, so a failure to start is known in time to be put
// in the answer. A recorded run is the path followed by each argument in brackets, here the single
// argument "soft".
TEST_F(ApiHandlersTest, ResetConfigLaunchesTheScriptOrAnswersWhyItCouldNot) {
    root.installStandIn(kRestoreScript);
    EXPECT_EQ(R"({"result":"OK"})", response(handleResetConfig(services, request("RESET_CONFIG", ""))));
    EXPECT_TRUE(vela::test::eventually([&] { return root.runs().size() == 1; }, 5s));
    EXPECT_EQ(std::string(kRestoreScript) + " [soft]", root.runs().at(0));
    EXPECT_TRUE(log.contains("Reset Config and Reboot device"));

    // With the script gone the launch itself fails. That is an error with an empty code tag,
    // unlike the INVALID_VALUE given for bad input, and the same message is logged once at error
    // priority.
    root.remove(kRestoreScript);
    const ApiAnswer answer = handleResetConfig(services, request("RESET_CONFIG", ""));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->getResult().isError);
    EXPECT_EQ("", answer->getCode().tag);
    EXPECT_EQ(0u, answer->getMessage().find("Reset Config: cannot start")) << answer->getMessage();
    EXPECT_EQ(1, log.count(answer->getMessage(), Poco::Message::PRIO_ERROR));
}

TEST_F(ApiHandlersTest, LoggerControlSetsLevelsAndListsLoggers) {
    // Rows with a null `code` expect success. Rows with an empty one expect an error without a
    // code tag, which is how a bad level is answered. Data that is not an object counts as
    // missing, but a `config` that is not an object is ignored and the loggers are still listed.
    static const struct {
        const char* name;
        const char* data;
        const char* code;    // nullptr: answered OK with the logger list
        const char* message; // the start of an error's message
        const char* logger;  // a logger whose level the request leaves at `level`
        int level;
    } cases[] = {
        {"no data", "", "INVALID_VALUE", "data field is missing", "", 0},
        {"data null", "null", "INVALID_VALUE", "data field is missing", "", 0},
        {"data an array", "[1]", "INVALID_VALUE", "data field is missing", "", 0},
        {"empty data", "{}", nullptr, "", "", 0},
        {"config not an object", R"({"config":"debug"})", nullptr, "", "", 0},
        {"one logger", R"({"config":{"lc.one":"debug"}})", nullptr, "", "lc.one", Poco::Message::PRIO_DEBUG},
        {"lower-case root is a logger of its own", R"({"config":{"root":"error"}})", nullptr, "", "root",
         Poco::Message::PRIO_ERROR},
        {"unknown level", R"({"config":{"lc.a":"warning","lc.b":"LOUD"}})", "",
         "Invalid argument: Not a valid log level: LOUD", "lc.a", Poco::Message::PRIO_WARNING},
        {"level a number", R"({"config":{"lc.c":"notice","lc.d":7}})", "", "Bad cast exception: Can not convert",
         "lc.c", Poco::Message::PRIO_NOTICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer answer = handleLoggerControl(services, request("LOGGER_CONTROL", c.data));
        ASSERT_TRUE(answer);
        if (c.code != nullptr) {
            EXPECT_TRUE(answer->getResult().isError);
            EXPECT_EQ(c.code, answer->getCode().tag);
            EXPECT_EQ(0u, answer->getMessage().find(c.message)) << answer->getMessage();
            EXPECT_TRUE(answer->getData().isNull());
        } else {
            EXPECT_EQ(R"({"result":"OK"})", response(answer));
            ASSERT_FALSE(answer->getData().isNull());
            const Poco::JSON::Array::Ptr listed = answer->getData()->getArray("loggers");
            ASSERT_FALSE(listed.isNull());
            std::vector<std::string> names;
            for (const auto& entry : *listed) {
                names.push_back(entry.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("name"));
            }
            // The listed names must match the manager's own, order included. They are compared
            // right after the answer, as a logger created in between would show up on one side
            // only.
            EXPECT_EQ(loggers->getLoggerNames(), names);
        }
        // Checked for failing rows too, because a command is not rolled back when a level is bad.
        // In the "unknown level" row lc.a comes before lc.b, so it has already been set to warning
        // when "LOUD" is rejected.
        if (*c.logger != '\0') {
            EXPECT_EQ(c.level, Poco::Logger::get(c.logger).getLevel());
        }
    }
    EXPECT_EQ(1, log.count("exception handling LOGGER_CONTROL: what='Invalid argument: Not a valid log level: LOUD'",
                           Poco::Message::PRIO_ERROR));
}

// The upper-case name "ROOT" stands for Poco's root logger, whereas "root" in the table above
// creates an ordinary logger. The child is given a different level first, so a change that spread
// down the hierarchy would be noticed.
TEST_F(ApiHandlersTest, LoggerControlRootSetsOnlyTheRootLogger) {
    Poco::Logger& child = Poco::Logger::get("lc.child");
    child.setLevel(Poco::Message::PRIO_ERROR);
    const int rootBefore = Poco::Logger::root().getLevel();
    const ApiAnswer answer =
        handleLoggerControl(services, request("LOGGER_CONTROL", R"({"config":{"ROOT":"warning"}})"));
    EXPECT_EQ(R"({"result":"OK"})", response(answer));
    EXPECT_EQ(Poco::Message::PRIO_WARNING, Poco::Logger::root().getLevel());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, child.getLevel());
    // Poco's loggers belong to the whole process, not to the fixture, so the previous level is put
    // back by hand.
    Poco::Logger::root().setLevel(rootBefore);
}

/// LOGGER_CONTROL data setting `level` on every name.
std::string levelsFor(const std::vector<std::string>& names, const std::string& level = "notice") {
    // Poco's JSON object sorts its keys unless told to preserve insertion order, so members are
    // written in name order whatever the order of `names`, and a repeated name gives one member.
    Poco::JSON::Object::Ptr config = new Poco::JSON::Object;
    for (const std::string& name : names) {
        config->set(name, level);
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("config", config);
    return vela::jsonToString(data, 0);
}

/// `count` names that no logger has yet, `length` characters each.
std::vector<std::string> unusedNames(std::size_t count, std::size_t length = 12) {
    // The counter rises with each call, so no two calls in a process share a prefix. For batch 3,
    // index 7 and length 12 the name starts as "lcb3.7." (7 characters) and is padded to
    // "lcb3.7.xxxxx". The dot after the index keeps 1 and 11 distinct, and a name already longer
    // than `length` is not cut.
    static int batch = 0;
    const std::string prefix = "lcb" + std::to_string(++batch) + ".";
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i) + ".";
        name.resize(std::max(length, name.size()), 'x');
        names.push_back(name);
    }
    return names;
}

bool anyExists(const std::vector<std::string>& names) {
    // has() only looks a logger up, while get() would create it. Using get() here would bring into
    // being the very loggers whose absence is being tested.
    return std::any_of(names.begin(), names.end(), [](const auto& name) { return Poco::Logger::has(name) != nullptr; });
}

// Each command pairs the name under test with a valid new one, and a refusal must leave neither
// behind. This needs the names to be checked before the first logger is made: "lcb\xC3\xA9" sorts
// after `good`, so handling members one by one would already have created `good`.
TEST_F(ApiHandlersTest, LoggerControlRefusesMalformedNamesAndCreatesNothing) {
    const struct {
        const char* name;
        std::string logger; // the one name besides `good` in the command
        bool admitted;
    } cases[] = {
        {"127 characters", unusedNames(1, 127).at(0), true},
        {"128 characters", unusedNames(1, 128).at(0), true},
        {"129 characters", unusedNames(1, 129).at(0), false},
        {"every allowed character", "lcb:A-Z_a-z.0-9", true},
        {"a blank", "lcb bad", false},
        {"a slash", "lcb/bad", false},
        {"a line feed", "lcb\nbad", false},
        {"a tab", "lcb\tbad", false},
        {"a non-ASCII letter", "lcb\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string good = unusedNames(1).at(0);
        const ApiAnswer answer = handleLoggerControl(services, request("LOGGER_CONTROL", levelsFor({c.logger, good})));
        ASSERT_TRUE(answer);
        if (c.admitted) {
            EXPECT_EQ(R"({"result":"OK"})", response(answer));
            // This has() must come before the get() on the next line, which would create a missing
            // logger and hide the failure.
            ASSERT_NE(nullptr, Poco::Logger::has(c.logger));
            EXPECT_EQ(Poco::Message::PRIO_NOTICE, Poco::Logger::get(c.logger).getLevel());
        } else {
            EXPECT_TRUE(answer->getResult().isError);
            EXPECT_EQ("INVALID_VALUE", answer->getCode().tag);
            EXPECT_EQ("invalid logger name", answer->getMessage());
            EXPECT_TRUE(answer->getData().isNull());
            EXPECT_EQ(nullptr, Poco::Logger::has(c.logger));
            EXPECT_EQ(nullptr, Poco::Logger::has(good)) << "made although the command was refused";
        }
    }
}

TEST_F(ApiHandlersTest, LoggerControlCreatesAtMost256LoggersAndKeepsTheNamesFileSmall) {
    // The player's objects make and drop loggers of their own meanwhile.
    const std::uintmax_t kOthers = 4096;
    // The file changes only when the names are dumped, so each measurement writes it afresh before
    // reading its size.
    const auto namesFileSize = [&] {
        loggers->dumpLoggerNames();
        return std::filesystem::file_size(device->getRuntimeDir() + "/logging_names.txt");
    };
    const auto set = [&](const std::vector<std::string>& names, const std::string& level = "notice") {
        return handleLoggerControl(services, request("LOGGER_CONTROL", levelsFor(names, level)));
    };
    // True only if the command failed with this exact code and message and none of its names
    // exists afterwards. The names must therefore be unused before the call.
    const auto refused = [&](const std::vector<std::string>& names) {
        const ApiAnswer answer = set(names);
        return answer && answer->getResult().isError && answer->getCode().tag == "INVALID_VALUE" &&
               answer->getMessage() == "too many new loggers" && !anyExists(names);
    };
    const std::uintmax_t sizeBefore = namesFileSize();

    // One over the bound, or far over it, in one command: nothing is made.
    EXPECT_TRUE(refused(unusedNames(257, 128)));
    EXPECT_TRUE(refused(unusedNames(100000)));
    EXPECT_LE(namesFileSize(), sizeBefore + kOthers);

    // The process's own loggers, however many, are set without limit.
    const std::vector<std::string> own = unusedNames(300);
    for (const std::string& name : own) {
        // get() creates the logger outside any command. The command that follows then finds all
        // 300 names existing, so it passes although 300 is above the bound of 256 new ones.
        Poco::Logger::get(name);
    }
    EXPECT_EQ(R"({"result":"OK"})", response(set(own)));
    EXPECT_EQ(Poco::Message::PRIO_NOTICE, Poco::Logger::get(own.back()).getLevel());
    // Measured once the 300 own loggers exist, so that the final check allows only for those made
    // by command: 256 names of 128 characters at 130 bytes each are 33280 bytes, plus 4096 for
    // loggers that come and go elsewhere.
    const std::uintmax_t sizeWithOwn = namesFileSize();

    // 256 new ones with the longest name are made and may be set again; then
    // no command makes one more, while existing ones still take levels.
    const std::vector<std::string> longest = unusedNames(256, 128);
    // Accepting all 256 at once relies on none having been counted earlier in this test: the
    // refused commands used up nothing, and neither did the 300 own loggers. A successful command
    // with a new name placed before this line would make it fail.
    EXPECT_EQ(R"({"result":"OK"})", response(set(longest)));
    EXPECT_EQ(R"({"result":"OK"})", response(set(longest, "error")));
    EXPECT_EQ(Poco::Message::PRIO_ERROR, Poco::Logger::get(longest.front()).getLevel());
    EXPECT_TRUE(refused(unusedNames(1)));
    // Joins 300 and 256 names into one command of 556 members. It is accepted with the bound used
    // up, because none of them is new.
    std::vector<std::string> existing = own;
    existing.insert(existing.end(), longest.begin(), longest.end());
    EXPECT_EQ(R"({"result":"OK"})", response(set(existing, "debug")));
    EXPECT_EQ(Poco::Message::PRIO_DEBUG, Poco::Logger::get(longest.back()).getLevel());

    // Each listed name costs "!", its length and a line feed.
    EXPECT_LE(namesFileSize(), sizeWithOwn + 256 * (1 + 128 + 1) + kOthers);
}

// A command that fails on a level counts only the loggers it made before the
// failing member, so the bound still admits the rest.
TEST_F(ApiHandlersTest, LoggerControlFailingOnALevelCountsOnlyTheLoggersItMade) {
    const struct {
        const char* name;
        // A Var can hold either a string or a number, so one table covers both an unknown level
        // name and a level of the wrong type.
        Poco::Dynamic::Var failingValue;
        std::size_t madeBefore; // new loggers whose members come before the failing one
    } cases[] = {
        {"unknown level first", std::string("LOUD"), 0},
        {"level a number first", 7, 0},
        {"unknown level after a new logger", std::string("LOUD"), 1},
    };
    std::size_t made = 0;
    int caseNumber = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Members go in name order: "a…" ones, the failing "b", then "c…" ones;
        // 256 new names in all, as many as the bound admits.
        const std::string prefix = "lcf" + std::to_string(++caseNumber) + ".";
        Poco::JSON::Object::Ptr config = new Poco::JSON::Object;
        std::vector<std::string> names;
        // 255 names plus the failing "b" make 256. Starting at 1000 keeps every number at four
        // digits, so name order equals index order. In the third case index 0 gives "lcf3.a1000",
        // ahead of "lcf3.b", and index 1 gives "lcf3.c1001", after it.
        for (std::size_t i = 0; i < 255; ++i) {
            names.push_back(prefix + (i < c.madeBefore ? "a" : "c") + std::to_string(1000 + i));
            config->set(names.back(), "notice");
        }
        config->set(prefix + "b", c.failingValue);
        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("config", config);
        const ApiAnswer answer = handleLoggerControl(services, request("LOGGER_CONTROL", vela::jsonToString(data, 0)));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->getResult().isError);
        EXPECT_EQ("", answer->getCode().tag) << answer->getMessage();
        // The logger of the failing member must not exist either, so its level has to be
        // understood before the logger is created.
        EXPECT_EQ(nullptr, Poco::Logger::has(prefix + "b"));
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(i < c.madeBefore, Poco::Logger::has(names[i]) != nullptr) << names[i];
        }
        made += c.madeBefore;
    }
    // What is left of the bound is 256 less the loggers made, no fewer.
    const std::vector<std::string> rest = unusedNames(256 - made + 1);
    const auto set = [&](const std::vector<std::string>& names) {
        return handleLoggerControl(services, request("LOGGER_CONTROL", levelsFor(names)));
    };
    // `made` is 0 + 0 + 1 = 1, so `rest` holds 256 names. The first 255 bring the total to exactly
    // 256 and are accepted, and the last one is refused. Had a failed command been charged for all
    // its 256 names, this first command would be refused already.
    EXPECT_EQ(R"({"result":"OK"})", response(set({rest.begin(), rest.end() - 1})));
    EXPECT_EQ("too many new loggers", set({rest.back()})->getMessage());
}

// A huge channel URL is stored and tried whole, but the handler's, the
// player's and the source's lines quote it only in part.
TEST_F(ApiHandlersTest, AHugeChannelUrlIsStoredWholeButLoggedInPart) {
    // The prefix is 19 characters, so 1048557 letters bring the URL to exactly 1048576 bytes. Its
    // quoted form is the first 2048 bytes, a UTF-8 ellipsis and the full length in bytes.
    const std::string prefix = "http://127.0.0.1:9/";
    const std::string url = prefix + std::string(1048576 - prefix.size(), 'q');
    const std::string quoted = url.substr(0, 2048) + "\xE2\x80\xA6(1048576 bytes)";
    const ApiAnswer answer =
        handleSetChannel(services, request("SET_CHANNEL", R"({"id":"H","name":"Huge","mainUrl":")" + url +
                                                              R"(","fallbackUrl":"http://127.0.0.1:9/fb"})"));
    EXPECT_EQ(R"({"result":"OK"})", response(answer));
    EXPECT_EQ(url, currentChannel().mainUrl);
    EXPECT_EQ(1, log.count("main url changed from '' to '" + quoted + "'"));
    EXPECT_EQ(1, log.count("loaded url: '" + quoted + "'"));
    // The source's first attempt has met the closed port.
    EXPECT_TRUE(vela::test::eventually([&] { return log.contains("url cannot be opened: "); }, 10s))
        << log.dump().substr(0, 9000);
    // Looks at every captured line, not just the ones named above, so a line elsewhere that quotes
    // the URL in full is caught too. A 2048-byte quote leaves about as much again for the text
    // around it.
    for (const std::string& text : log.texts()) {
        EXPECT_LT(text.size(), 4096u) << text.substr(0, 200);
    }
}

// A switch has to show in three places: the player's current channel, the playback_url
// configuration value and the current-channel file. The three are read separately because a
// handler could update one and miss another.
TEST_F(ApiHandlersTest, SetChannelSwitchesAndStoresTheChannel) {
    const ApiAnswer answer = handleSetChannel(services, request("SET_CHANNEL", channelJson("B", "b")));
    EXPECT_EQ(R"({"result":"OK"})", response(answer));
    const Channel current = currentChannel();
    EXPECT_EQ("B", current.id);
    EXPECT_EQ("http://127.0.0.1:9/b", current.mainUrl);
    EXPECT_EQ("http://127.0.0.1:9/b", uci("application.main_config.playback_url").value_or(""));
    const Poco::JSON::Object::Ptr file = vela::jsonParse(root.readFile(kCurrentFile));
    ASSERT_FALSE(file.isNull());
    EXPECT_EQ("B", file->getObject("currentChannel")->getValue<std::string>("id"));

    // A number is taken in its text form.
    const std::string numericId = R"({"id":42,"name":"n","mainUrl":"http://127.0.0.1:9/b","fallbackUrl":""})";
    EXPECT_EQ(R"({"result":"OK"})", response(handleSetChannel(services, request("SET_CHANNEL", numericId))));
    EXPECT_EQ("42", currentChannel().id);
}

// Channel A is stored first so that there is a known state to compare with. After each refusal the
// player, the configuration value and the file must all still hold it.
TEST_F(ApiHandlersTest, SetChannelRefusesBadInputAndChangesNothing) {
    ASSERT_EQ(R"({"result":"OK"})", response(handleSetChannel(services, request("SET_CHANNEL", channelJson("A")))));
    const std::string fileBefore = root.readFile(kCurrentFile);
    static const struct {
        const char* name;
        const char* data;
        const char* message;
    } cases[] = {
        {"no data", "", "exception: what='Null pointer'"},
        {"data null", "null", "exception: what='Null pointer'"},
        {"data an array", "[]", "exception: what='Null pointer'"},
        {"mainUrl missing", R"({"id":"B","name":"B","fallbackUrl":""})",
         "exception: what='Invalid access: Can not convert empty value.'"},
        // An object or an array becomes its JSON text, which spans lines.
        {"name an object", R"({"id":"B","name":{},"mainUrl":"http://127.0.0.1:9/b","fallbackUrl":""})",
         "exception: what='invalid channel: control character in name'"},
        {"fallbackUrl an array", R"({"id":"B","name":"B","mainUrl":"http://127.0.0.1:9/b","fallbackUrl":[]})",
         "exception: what='invalid channel: control character in fallbackUrl'"},
        {"line feed in mainUrl", R"({"id":"B","name":"B","mainUrl":"http://127.0.0.1:9/b\nx","fallbackUrl":""})",
         "exception: what='invalid channel: control character in mainUrl'"},
        {"NUL in id", R"({"id":"B\u0000","name":"B","mainUrl":"http://127.0.0.1:9/b","fallbackUrl":""})",
         "exception: what='invalid channel: control character in id'"},
        {"DEL in name", R"({"id":"B","name":"B\u007f","mainUrl":"http://127.0.0.1:9/b","fallbackUrl":""})",
         "exception: what='invalid channel: control character in name'"},
        {"tab in fallbackUrl", R"({"id":"B","name":"B","mainUrl":"http://127.0.0.1:9/b","fallbackUrl":"\t"})",
         "exception: what='invalid channel: control character in fallbackUrl'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer answer = handleSetChannel(services, request("SET_CHANNEL", c.data));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->getResult().isError);
        EXPECT_EQ("INVALID_VALUE", answer->getCode().tag);
        EXPECT_EQ(0u, answer->getMessage().find(c.message)) << answer->getMessage();
        EXPECT_EQ(1, log.count(answer->getMessage(), Poco::Message::PRIO_ERROR));
        EXPECT_EQ("A", currentChannel().id);
        EXPECT_EQ("http://127.0.0.1:9/a", uci("application.main_config.playback_url").value_or(""));
        EXPECT_EQ(fileBefore, root.readFile(kCurrentFile));
        // Without this the counts would add up across rows: the first three expect the same
        // message, so the second would find it twice.
        log.clear();
    }
}

TEST_F(ApiHandlersTest, SetChannelAnswersErrorWhenTheChannelCannotBeStored) {
    // A directory where the file belongs makes the write fail even when the tests run as root,
    // which removing write permission would not do.
    std::filesystem::create_directories(root.file(kCurrentFile));
    const ApiAnswer answer = handleSetChannel(services, request("SET_CHANNEL", channelJson("B")));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->getResult().isError);
    EXPECT_EQ("INVALID_VALUE", answer->getCode().tag);
    EXPECT_EQ(0u, answer->getMessage().find("exception: what='failed to store current channel: "))
        << answer->getMessage();
}

// Follows one list through four commands: a new version replaces it, the same version leaves it
// alone, and two lists without a version are both applied. The steps build on each other, so their
// order matters.
TEST_F(ApiHandlersTest, SetChannelListReplacesListAndFile) {
    const ApiAnswer answer = setList(R"({"version":7,"channels":[)" + channelJson("A") + "," + channelJson("B") + "]}");
    EXPECT_EQ(R"({"result":"OK"})", response(answer));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), listedIds());
    // Sorted keys, indent 4, exactly as the list is read back.
    const std::string expected = "{\n"
                                 "    \"channels\": [\n"
                                 "        {\n"
                                 "            \"fallbackUrl\": \"http://127.0.0.1:9/fb\",\n"
                                 "            \"id\": \"A\",\n"
                                 "            \"mainUrl\": \"http://127.0.0.1:9/a\",\n"
                                 "            \"name\": \"Channel A\"\n"
                                 "        },\n"
                                 "        {\n"
                                 "            \"fallbackUrl\": \"http://127.0.0.1:9/fb\",\n"
                                 "            \"id\": \"B\",\n"
                                 "            \"mainUrl\": \"http://127.0.0.1:9/a\",\n"
                                 "            \"name\": \"Channel B\"\n"
                                 "        }\n"
                                 "    ],\n"
                                 "    \"version\": 7\n"
                                 "}";
    EXPECT_EQ(expected, root.readFile(kListFile));
    EXPECT_TRUE(log.contains("channel list (2 channels) saved to $DATA/conf/channel_list.json"));
    EXPECT_TRUE(log.contains("Channel List needs update. curVer=0, newVer=7"));
    // A second list object on the same data directory knows only what the file holds, so this
    // proves that the file can be loaded, apart from the exact text compared above.
    ChannelList reread(device->getDataDir());
    reread.reloadFromPersistency();
    EXPECT_EQ(7u, reread.snapshot().version);
    EXPECT_EQ(2u, reread.snapshot().channels.size());

    // The version held: nothing is rewritten.
    const auto mtime = std::filesystem::last_write_time(root.file(kListFile));
    // The pause gives a rewrite a later modification time; without it, one could fall on the same
    // timestamp and go unnoticed. The command repeats version 7 with no channels, so applying it
    // would also empty the list.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(R"({"message":"Channel List is up to date. No action needed.","result":"OK"})",
              response(setList(R"({"version":7,"channels":[]})")));
    EXPECT_EQ(mtime, std::filesystem::last_write_time(root.file(kListFile)));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), listedIds());

    // Version 0, or none, always counts as a change; an empty array empties the list.
    EXPECT_EQ(R"({"result":"OK"})", response(setList(R"({"channels":[]})")));
    // The list held now has version 0 and so does this one, yet it must replace it. Equal versions
    // mean "up to date" only when they are not 0.
    EXPECT_EQ(R"({"result":"OK"})", response(setList(R"({"channels":[)" + channelJson("C") + "]}")));
    EXPECT_EQ(std::vector<std::string>{"C"}, listedIds());
    EXPECT_EQ(0u, vela::jsonParse(root.readFile(kListFile))->getValue<std::uint64_t>("version"));
}

TEST_F(ApiHandlersTest, SetChannelListRefusesBadInputAndKeepsListAndFile) {
    ASSERT_EQ(R"({"result":"OK"})",
              response(setList(R"({"version":3,"channels":[)" + channelJson("A") + "," + channelJson("B") + "]}")));
    const std::string fileBefore = root.readFile(kListFile);
    const std::string a = channelJson("A");
    // Kept under a name because it is sent again after the loop, where the end of its message is
    // checked.
    static const std::string nonObject = R"({"version":4,"channels":[)" + channelJson("A") + R"(,"x"]})";
    // `message` is compared as a prefix, so a row can stop before text that comes from a library.
    // In the "element 2" row the first two channels are identical, yet the missing field is what
    // gets reported, so elements are parsed before duplicates are looked for.
    const struct {
        const char* name;
        std::string data;
        std::string message; // the start of the answer's message
    } cases[] = {
        {"no data", "", "Parse exception. code=0 msg='Null pointer' field='version' index=0"},
        {"data null", "null", "Parse exception. code=0 msg='Null pointer' field='version' index=0"},
        {"data an array", "[]", "Parse exception. code=0 msg='Null pointer' field='version' index=0"},
        {"channels missing", R"({"version":4})", "Parse exception. code=0 msg='Null pointer' field='version' index=0"},
        {"version negative", R"({"version":-1,"channels":[]})", "Parse exception. code=0 msg='Out of range: "},
        {"version text", R"({"version":"abc","channels":[]})", "Parse exception. code=0 msg='Syntax error: "},
        {"duplicate ids", R"({"version":4,"channels":[)" + a + "," + channelJson("x") + "," + channelJson("x") + "]}",
         "channel list has a duplicate: id='x'"},
        {"non-object element", nonObject, "Parse exception. code=0 msg='Bad cast exception: "},
        {"null element", R"({"version":4,"channels":[null]})",
         "Parse exception. code=0 msg='Invalid access: Can not extract empty value.' field='channels' index=0"},
        {"field missing in element 2",
         R"({"version":4,"channels":[)" + a + "," + a + R"(,{"id":"z","name":"z","mainUrl":""}]})",
         "Parse exception. code=0 msg='Invalid access: Can not convert empty value.' field='channels' index=2"},
        {"line feed in element 1",
         R"({"version":4,"channels":[)" + a + R"(,{"id":"z","name":"z","mainUrl":"http://x/\n","fallbackUrl":""}]})",
         "Parse exception. msg='invalid channel: control character in mainUrl' field='channels' index=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer answer = setList(c.data);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->getResult().isError);
        EXPECT_EQ("INVALID_VALUE", answer->getCode().tag);
        EXPECT_EQ(0u, answer->getMessage().find(c.message)) << answer->getMessage();
        EXPECT_EQ(1, log.count(answer->getMessage(), Poco::Message::PRIO_ERROR));
        EXPECT_EQ((std::vector<std::string>{"A", "B"}), listedIds());
        // The version must stay at 3 along with the channels. If a refused command left version 4
        // behind, a corrected list sent as version 4 would be taken for the one already held.
        EXPECT_EQ(3u, g_channelList->snapshot().version);
        EXPECT_EQ(fileBefore, root.readFile(kListFile));
        log.clear();
    }
    // The library's wording sits in the middle of this message, so the prefix check in the loop
    // stops short of the index. "x" is the second element, hence index 1.
    EXPECT_NE(std::string::npos, setList(nonObject)->getMessage().find("field='channels' index=1"));
}

// A refusal answers with the portal's whole value; its log line quotes only
// the start of it.
TEST_F(ApiHandlersTest, ARefusedHugeValueIsAnsweredWholeButLoggedInPart) {
    // The same id of 1048576 bytes is used for two channels, so the duplicate message has to carry
    // it. The answer is compared in full, the log line with only the first 2048 bytes and the
    // length.
    const std::string id(1048576, 'd');
    const ApiAnswer answer = setList(R"({"version":4,"channels":[)" + channelJson(id) + "," + channelJson(id) + "]}");
    ASSERT_TRUE(answer);
    EXPECT_EQ("channel list has a duplicate: id='" + id + "'", answer->getMessage());
    EXPECT_EQ(1, log.count("channel list has a duplicate: id='" + id.substr(0, 2048) + "\xE2\x80\xA6(1048576 bytes)'",
                           Poco::Message::PRIO_ERROR));
    for (const std::string& text : log.texts()) {
        EXPECT_LT(text.size(), 4096u) << text.substr(0, 200);
    }
}

TEST_F(ApiHandlersTest, SetChannelListTakesAHugeList) {
    std::string data = R"({"version":9,"channels":[)";
    const int count = 10000;
    for (int i = 0; i < count; ++i) {
        data += (i ? "," : "") + channelJson("ch" + std::to_string(i));
    }
    data += "]}";
    // Checks the test's own input, not the handler: 10000 channels of roughly 110 bytes come to
    // about 1.1 million, below the 2097152 allowed here.
    ASSERT_LT(data.size(), 2u << 20);
    EXPECT_EQ(R"({"result":"OK"})", response(setList(data)));
    EXPECT_EQ(static_cast<std::size_t>(count), listedIds().size());
}

TEST_F(ApiHandlersTest, SetChannelListKeepsTheOldListWhenTheFileCannotBeWritten) {
    ASSERT_EQ(R"({"result":"OK"})", response(setList(R"({"version":3,"channels":[)" + channelJson("A") + "]}")));
    // The file saved by the first command has to go first, as a directory cannot be created over
    // it. The directory then blocks the next save.
    root.remove(kListFile);
    std::filesystem::create_directories(root.file(kListFile));
    const ApiAnswer answer = setList(R"({"version":4,"channels":[)" + channelJson("B") + "]}");
    EXPECT_EQ(R"({"message":"failed to save channel list","result":"ERROR"})", response(answer));
    EXPECT_EQ(1, log.count("failed to save channel list: ", Poco::Message::PRIO_ERROR));
    // Memory must follow the file: after a failed save both the channels and the version are still
    // the old ones. Had version 4 been kept, the retry below would be answered as up to date and B
    // would never be applied.
    EXPECT_EQ(std::vector<std::string>{"A"}, listedIds());
    EXPECT_EQ(3u, g_channelList->snapshot().version);
    // The retry is applied, not taken for the version held.
    std::filesystem::remove(root.file(kListFile));
    EXPECT_EQ(R"({"result":"OK"})", response(setList(R"({"version":4,"channels":[)" + channelJson("B") + "]}")));
    EXPECT_EQ(std::vector<std::string>{"B"}, listedIds());
}

} // namespace
