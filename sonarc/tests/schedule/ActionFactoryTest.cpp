// ctest-labels: portable
// The actions as the factory makes them from their portal form: refusals
// with their log texts, parameter limits and the written form read back.
#include "schedule/ActionFactory.h"
#include "schedule/PlayAsset.h"
#include "schedule/PlayFromBundle.h"
#include "schedule/SetChannelAction.h"
#include "schedule/SetParameterAction.h"

#include "JsonUtil.h"
#include "LogCapture.h"
#include "Services.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

namespace {

// Builds actions from JSON text through ActionFactory and checks the outcome: a typed action whose
// fields can be read, a null pointer with or without a log line, or an exception. Nothing here
// executes an action, so a default-constructed Services is enough. Most tests walk a table of
// cases and open a new LogCapture for each case, so that the counted lines belong to that case
// alone. The last two tests go beyond single refusals: one feeds an action's written form back to
// the factory, the other calls the maker directly with a type word and a map.
std::shared_ptr<Action> make(const std::string& json) {
    return ActionFactory::create(Services(), vela::jsonParse(json));
}

TEST(ActionFactoryTest, RefusedActionsAreNullAndLoggedAsWritten) {
    // Rows with a null text are the silent refusals: "parameters" is absent or not an object, or a
    // value in it is null. An object that merely lacks a required key is refused with a log line
    // instead. The text 'map::at' is what libstdc++ puts into the std::out_of_range of
    // std::map::at, so those rows depend on that library's wording.
    const struct {
        const char* json;
        const char* logged; // nullptr: no line at all
    } cases[] = {
        {R"({"type":"SET_CHANNEL","parameters":{}})", "Exception creating action: msg='map::at' JSON is:\n{"},
        {R"({"type":"SET_PARAMETER","parameters":{"parameter":"a.b.c"}})", "Exception creating action: msg='map::at'"},
        {R"({"type":"PLAY_ASSET","parameters":{"volume":"50"}})", "Exception creating action: msg='map::at'"},
        {R"({"type":"SET_CHANNEL"})", nullptr},
        {R"({"type":"FLUSH_EVENTS","parameters":5})", nullptr},
        {R"({"type":"FLUSH_EVENTS","parameters":[]})", nullptr},
        {R"({"type":"SET_CHANNEL","parameters":{"channelId":null}})", nullptr},
        {R"({"type":"set_channel","parameters":{"channelId":"A"}})",
         "ActionFactory: unknown action type - 'set_channel'"},
        {R"({"type":"REBOOT","parameters":{}})", "ActionFactory: unknown action type - 'REBOOT'"},
        // A type cannot start a line of its own.
        {R"({"type":"REBOOT\n2026/12/16 20:00:00.000000 main.cpp:  612 (main) [FATAL]  forged","parameters":{}})",
         "ActionFactory: unknown action type - 'REBOOT\\n2026/12/16"},
        {R"({"parameters":{}})",
         "Exception creating action: code=0 msg='Invalid access: Can not convert empty value.'"},
        {R"({"type":null,"parameters":{}})",
         "Exception creating action: code=0 msg='Invalid access: Can not convert empty value.'"},
        {R"({"type":"PLAY_FROM_BUNDLE","parameters":{}})",
         "Exception creating action: msg='parameter 'bundleId' is missing'"},
    };
    // The expected texts are only parts of the logged message, because the JSON follows them. In
    // the row with a line break in its type, the parser turns the JSON escape into a real newline,
    // while the expected text holds a backslash and an "n" as two characters: the factory must
    // escape the type again before logging it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        vela::test::LogCapture log;
        EXPECT_EQ(nullptr, make(c.json));
        if (c.logged == nullptr) {
            EXPECT_TRUE(log.texts().empty()) << log.dump();
        } else {
            EXPECT_EQ(1, log.count(c.logged, Poco::Message::PRIO_ERROR)) << log.dump();
            // Exactly one line from the "actions" logger, so a refusal that is reported twice
            // fails even if the second text differs.
            EXPECT_EQ(1u, log.texts("actions").size()) << log.dump();
        }
    }
    // The whole object follows the text, quoted on one line.
    vela::test::LogCapture log;
    EXPECT_EQ(nullptr, make(R"({"type":"SET_CHANNEL","parameters":{}})"));
    // The keys come out sorted, "parameters" before "type", although the input has them the other
    // way round.
    EXPECT_EQ(1, log.count("JSON is:\n{\"parameters\":{},\"type\":\"SET_CHANNEL\"}\n")) << log.dump();
}

TEST(ActionFactoryTest, NullObjectThrowsToTheCaller) {
    // An empty Poco pointer throws when it is dereferenced. Unlike the refusals above, this one is
    // neither logged nor turned into a null action, so a caller has to be ready for the exception.
    EXPECT_THROW(ActionFactory::create(Services(), Poco::JSON::Object::Ptr()), Poco::NullPointerException);
}

TEST(ActionFactoryTest, NumbersAndBooleansBecomeText) {
    // The cast gives null both when the factory refuses and when it makes another kind of action,
    // so the assertion below covers both before the fields are read. The unknown key "extra" does
    // not prevent the action.
    const auto action = std::dynamic_pointer_cast<SetParameterAction>(make(R"({"type":"SET_PARAMETER","parameters":{
            "parameter":"application.audio.volume","value":40,"extra":true}})"));
    ASSERT_TRUE(action);
    EXPECT_EQ("application.audio.volume", action->parameter);
    EXPECT_EQ("40", action->value);
    const auto channel =
        std::dynamic_pointer_cast<SetChannelAction>(make(R"({"type":"SET_CHANNEL","parameters":{"channelId":7}})"));
    ASSERT_TRUE(channel);
    EXPECT_EQ("7", channel->channelId);
}

// Both play actions read the volume as a whole base-10 number in 0..200,
// with leading blanks and a sign allowed; each refuses with its own text.
TEST(ActionFactoryTest, PlayVolumesAndForce) {
    // The rows mark the edges of the parser. "050" is 50 and not octal 40, and a trailing blank is
    // refused though a leading one is fine. 4294967346 is 2^32 + 50: cut to 32 bits it would pass
    // as 50, so it must be refused as not an integer.
    const struct {
        const char* volume;
        int accepted; // -1: refused
        const char* assetText;
    } volumes[] = {
        {"0", 0, nullptr},
        {"200", 200, nullptr},
        {"+50", 50, nullptr},
        {" 50", 50, nullptr},
        {"050", 50, nullptr},
        {"201", -1, "volume is out of bounds (0-200): 201"},
        {"-1", -1, "volume is out of bounds (0-200): -1"},
        {"12.5", -1, "volume is not an integer: 12.5"},
        {"abc", -1, "volume is not an integer: abc"},
        {"50 ", -1, "volume is not an integer: 50 "},
        {"", -1, "volume is not an integer: "},
        {"4294967346", -1, "volume is not an integer: 4294967346"},
    };
    for (const auto& v : volumes) {
        SCOPED_TRACE(std::string("volume '") + v.volume + "'");
        // Closes both objects as well: for "50" this is ,"volume":"50"}} and it completes either
        // of the two openings below.
        const std::string parameters = std::string(R"(,"volume":")") + v.volume + "\"}}";
        vela::test::LogCapture log;
        const auto asset = std::dynamic_pointer_cast<PlayAsset>(
            make(R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1")" + parameters));
        const auto bundle = std::dynamic_pointer_cast<PlayFromBundle>(
            make(R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"b1")" + parameters));
        if (v.accepted >= 0) {
            ASSERT_TRUE(asset && bundle) << log.dump();
            // -1 can never be an accepted volume, so an action that lost its volume fails here
            // too.
            EXPECT_EQ(v.accepted, asset->volume.value_or(-1));
            EXPECT_EQ(v.accepted, bundle->volume.value_or(-1));
        } else {
            EXPECT_FALSE(asset);
            EXPECT_FALSE(bundle);
            // Both actions log into the same capture. PlayAsset names the offending value, while
            // PlayFromBundle has one fixed text for malformed and out-of-range volumes alike.
            EXPECT_EQ(1, log.count(std::string("Exception creating action: msg='") + v.assetText + "'")) << log.dump();
            EXPECT_EQ(1, log.count("Exception creating action: msg='volume must be int from 0 to 200'")) << log.dump();
        }
    }

    // Only the exact words "ON" and "OFF" count. An empty string is refused and is not the same as
    // leaving the key out, which means not forced.
    const struct {
        const char* force; // nullptr: not given
        bool accepted;
        bool forced;
    } forces[] = {{nullptr, true, false}, {"ON", true, true}, {"OFF", true, false},
                  {"on", false, false},   {"", false, false}, {"1", false, false}};
    for (const auto& f : forces) {
        SCOPED_TRACE(f.force ? f.force : "(none)");
        vela::test::LogCapture log;
        const std::string parameters =
            f.force ? std::string(R"({"assetId":"a1","force":")") + f.force + "\"}" : R"({"assetId":"a1"})";
        const auto asset =
            std::dynamic_pointer_cast<PlayAsset>(make(R"({"type":"PLAY_ASSET","parameters":)" + parameters + "}"));
        // Must stop the case on a mismatch: the else branch below appends f.force to a string,
        // which is undefined for the null row, and that row is expected to be accepted.
        ASSERT_EQ(f.accepted, asset != nullptr) << log.dump();
        if (asset) {
            EXPECT_EQ(f.forced, asset->force);
            // A volume that was not given stays unset and gets no default here, so the written
            // form can leave it out.
            EXPECT_FALSE(asset->volume);
        } else {
            EXPECT_EQ(1, log.count(std::string("msg='force has incorrect value: ") + f.force + "'")) << log.dump();
        }
    }
}

// What toJson writes, fed back to the factory, gives the same action.
TEST(ActionFactoryTest, WrittenFormReadsBackToTheSameAction) {
    // The written form is normalised: unknown keys are dropped, numbers become text, and "+150"
    // and " 200" lose their sign and blank. PLAY_ASSET always writes "force", but "volume" appears
    // only if it was given. A volume of 0 is still written, which keeps it distinct from none.
    const struct {
        const char* json;
        const char* written;
    } cases[] = {
        {R"({"type":"SET_CHANNEL","parameters":{"channelId":"A","x":1}})",
         R"({"parameters":{"channelId":"A"},"type":"SET_CHANNEL"})"},
        {R"({"type":"SET_PARAMETER","parameters":{"parameter":"application.audio.volume","value":40}})",
         R"({"parameters":{"parameter":"application.audio.volume","value":"40"},"type":"SET_PARAMETER"})"},
        {R"({"type":"FLUSH_EVENTS","parameters":{"x":"y"}})", R"({"parameters":{},"type":"FLUSH_EVENTS"})"},
        {R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1"}})",
         R"({"parameters":{"assetId":"a1","force":"OFF"},"type":"PLAY_ASSET"})"},
        {R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":"+150","force":"ON"}})",
         R"({"parameters":{"assetId":"a1","force":"ON","volume":"150"},"type":"PLAY_ASSET"})"},
        {R"({"type":"PLAY_ASSET","parameters":{"assetId":"a1","volume":0}})",
         R"({"parameters":{"assetId":"a1","force":"OFF","volume":"0"},"type":"PLAY_ASSET"})"},
        {R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"b1"}})",
         R"({"parameters":{"bundleId":"b1"},"type":"PLAY_FROM_BUNDLE"})"},
        {R"({"type":"PLAY_FROM_BUNDLE","parameters":{"bundleId":"b1","volume":" 200"}})",
         R"({"parameters":{"bundleId":"b1","volume":"200"},"type":"PLAY_FROM_BUNDLE"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::shared_ptr<Action> action = make(c.json);
        ASSERT_TRUE(action);
        const std::string written = vela::jsonToString(action->toJson(), 0);
        EXPECT_EQ(c.written, written);
        // The object from toJson goes straight back in without being parsed again. Writing the
        // second action must give the same text as the first, so repeated saving and loading
        // cannot drift.
        const std::shared_ptr<Action> again = ActionFactory::create(Services(), action->toJson());
        ASSERT_TRUE(again);
        EXPECT_EQ(action->type, again->type);
        EXPECT_EQ(written, vela::jsonToString(again->toJson(), 0));
    }
}

// The trigger factory's form: type word and map; unknown words are logged,
// constructor errors reach the caller.
TEST(ActionFactoryTest, MakerForTriggers) {
    // The maker is called with the services already bound and takes the parameters as a map of
    // strings, so none of the JSON checks above run on this way in.
    const ActionMaker maker = ActionFactory::maker(Services());
    EXPECT_TRUE(maker("FLUSH_EVENTS", {}));
    vela::test::LogCapture log;
    EXPECT_FALSE(maker("PLAY", {{"assetId", "a1"}}));
    EXPECT_EQ(1, log.count("ActionFactory: unknown action type - 'PLAY'", Poco::Message::PRIO_ERROR));
    // The missing key surfaces as the exception itself. The same mistake made through create() is
    // caught there, logged and answered with null.
    EXPECT_THROW(maker("SET_CHANNEL", {}), std::out_of_range);
    EXPECT_THROW(maker("PLAY_ASSET", {{"assetId", "a1"}, {"volume", "300"}}), std::runtime_error);
}

} // namespace
