// ctest-labels: portable
#include "TriggerRig.h"

#include "common/TriggerFactory.h"
#include "common/WeeklyTrigger.h"

#include "JsonUtil.h"
#include "LogCapture.h"
#include "QuotedText.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace trigger_rig;
using Params = std::map<std::string, std::string>;

// Throws if the text is not valid JSON or its top level is not an object. Each call builds a new
// object, so callers may change the result freely.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

/// Builds a recording action for "COUNT" and refuses every other type.
std::shared_ptr<Action> makeCounter(const std::string& type, const Params&) {
    // A null answer does not stop the trigger from being built; the factory keeps the action's
    // JSON in refusedAction, as a later test checks.
    return type == "COUNT" ? std::make_shared<CountingAction>() : nullptr;
}

TEST(TriggerFactoryTest, WeeklyTriggerRefusesBadParametersWithTheirTexts) {
    const Params base{{"weekDay", "MON"}, {"hour", "8"}, {"minute", "0"}};
    // Works on a copy of the valid base, so each case has exactly one bad parameter; a null value
    // removes the key instead of setting it.
    auto with = [&](const std::string& key, const char* value) {
        Params p = base;
        if (value == nullptr) {
            p.erase(key);
        } else {
            p[key] = value;
        }
        return p;
    };
    const struct {
        Params params;
        const char* text;
        // Null means that the log is not checked for the case, not that it must be empty.
        const char* logged;
    } cases[] = {
        {with("weekDay", nullptr), "weekly trigger - weekDay is missing", nullptr},
        {with("weekDay", "mon"), "weekly trigger - invalid weekDay", "Invalid value for weekDay: 'mon'"},
        {with("hour", nullptr), "weekly trigger - hour is missing", nullptr},
        {with("hour", "8h"), "weekly trigger - invalid hour", nullptr},
        {with("hour", "24"), "weekly schedule - hour is out of bounds", "hour option is out of bounds: '24'"},
        {with("minute", nullptr), "weekly trigger - minute is missing", nullptr},
        {with("minute", "-1"), "weekly trigger - minute is out of bounds", "minute option is out of bounds: '-1'"},
    };
    for (const auto& c : cases) {
        // Made before the trigger, since the constructor itself does the logging, and new for each
        // case so that counts do not add up.
        vela::test::LogCapture log;
        try {
            WeeklyTrigger trigger("s", c.params);
            ADD_FAILURE() << "accepted, expected " << c.text;
        } catch (const std::invalid_argument& e) {
            // The whole text must match, including the prefix, which is "weekly schedule" for hour
            // 24 but "weekly trigger" for the other cases.
            EXPECT_STREQ(e.what(), c.text);
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged, Poco::Message::PRIO_ERROR), 1) << log.dump();
        }
    }
}

TEST(TriggerFactoryTest, LogsARefusedTriggerWithItsParameters) {
    vela::test::LogCapture log;
    EXPECT_EQ(TriggerFactory::create("WEEKLY", "s", {{"weekDay", "MON"}, {"hour", "24"}, {"minute", "0"}}), nullptr);
    // The full list is compared in order. The parameters come out sorted by key, hour, minute,
    // weekDay, and not in the order given above, because they travel in a std::map.
    EXPECT_EQ(log.texts("triggers"),
              (std::vector<std::string>{"invalid argument exception while loading trigger with type='WEEKLY' - "
                                        "msg='weekly schedule - hour is out of bounds'",
                                        "Trigger Parameters:", "type=WEEKLY, key='hour' val='24'",
                                        "type=WEEKLY, key='minute' val='0'", "type=WEEKLY, key='weekDay' val='MON'"}));
    // Without this the lines of the first refusal would still be in the exact list compared next.
    log.clear();
    // An unknown type is reported in one line, without the parameter dump that a refused known
    // type gets.
    EXPECT_EQ(TriggerFactory::create("DAILY", "s", {}), nullptr);
    EXPECT_EQ(log.texts("triggers"), (std::vector<std::string>{"Unknown trigger type - 'DAILY'"}));
}

// A bare member without outer braces, so that it can be joined with others; the user adds the
// braces and commas.
const char* const ACTION = R"("action":{"type":"COUNT","parameters":{"n":1}})";

TEST(TriggerFactoryTest, OutsideTextInItsLinesIsQuoted) {
    // What a SET_TRIGGERS may carry to forge a line of another logger.
    const std::string forged = "\n2026/12/16 20:00:00.000000 main.cpp:  612 (main) [FATAL]  forged\x1b]0;t\x07";
    const struct {
        std::string type;
        // False leaves the scope out, which makes the factory refuse the object and log its JSON.
        bool scoped;
        std::string monthDays; // empty: a weekly trigger's parameters
        std::string note;      // one more parameter
        const char* logged;
    } cases[] = {
        {"DAILY" + forged, true, "", "", "Unknown trigger type - 'DAILY\\n2026/12/16"},
        {"MONTHLY_TIME_PATTERN", true, "x" + forged, "", "msg='invalid entry in repeatDaysOfMonth: x\\n2026/12/16"},
        // The object that follows the text is cut as any outside text.
        {"WEEKLY", false, "", std::string(100000, 'n'), "JSON is:\n{"},
    };
    for (const auto& c : cases) {
        Poco::JSON::Object::Ptr json = parse(std::string("{") + ACTION + "}");
        // Set on the parsed object rather than written into the JSON text, so the raw newline and
        // control bytes need no escaping and reach the factory as they are.
        json->set("type", c.type);
        if (c.scoped) {
            json->set("scope", "s");
        }
        json->set("parameters", c.monthDays.empty() ? parse(R"({"weekDay":"MON","hour":"8","minute":"0"})")
                                                    : parse(R"({"startMin":"0","startHour":"1","triggerCount":"1"})"));
        if (!c.monthDays.empty()) {
            // getObject answers a pointer to the object held by json, so this changes json itself.
            json->getObject("parameters")->set("repeatDaysOfMonth", c.monthDays);
        }
        json->getObject("parameters")->set("note", c.note);
        SCOPED_TRACE(c.logged);
        vela::test::LogCapture log;
        EXPECT_EQ(TriggerFactory::create(json, makeCounter), nullptr);
        EXPECT_EQ(log.count(c.logged, Poco::Message::PRIO_ERROR), 1) << log.dump();
        for (const std::string& line : log.texts()) {
            // Looks for a newline followed by the forged date and not for any newline, since the
            // "JSON is:" message has a newline of its own.
            EXPECT_EQ(line.find("\n2026"), std::string::npos) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            // Bounds every line, including the one that carries the 100000-byte note. The bound
            // can catch an uncut note only while kQuoteLimitBytes stays below 49900, as 2 * 49900
            // + 200 is 100000.
            EXPECT_LT(line.size(), 2 * vela::kQuoteLimitBytes + 200) << line.substr(0, 200);
        }
    }
}

TEST(TriggerFactoryTest, RoundTripsEveryTriggerTypeThroughItsJson) {
    // Fixes the zone so that the result does not depend on the machine's own.
    ZoneScope zone("Europe/Berlin");
    const char* const objects[] = {
        R"({"type":"WEEKLY","scope":"a","parameters":{"weekDay":"SUN","hour":"0","minute":"5"}})",
        R"({"type":"SINGLE_TIME_PATTERN","scope":"a","parameters":{"startMin":"0","startHour":"8","triggerCount":"1",)"
        R"("startDay":"29","startMonth":"2","startYear":"2024"},)"
        R"("restriction":{"type":"TIME_RANGE","parameters":{"test":"OUT","end":"2024-3-1T0:0:0"}}})",
        R"({"type":"WEEKLY_TIME_PATTERN","scope":"b","parameters":{"startMin":5,"startHour":23,"triggerCount":4,)"
        R"("triggerInterval":1800,"repeatDaysOfWeek":"MON,SAT"}})",
        R"({"type":"MONTHLY_TIME_PATTERN","scope":"b","parameters":{"startMin":"0","startHour":"1","triggerCount":"1",)"
        R"("repeatDaysOfMonth":"31,1"}})",
    };
    for (const char* text : objects) {
        Poco::JSON::Object::Ptr json = parse(text);
        json->set("action", parse(R"({"type":"COUNT","parameters":{"n":1}})"));
        std::unique_ptr<Trigger> first(TriggerFactory::create(json, makeCounter));
        ASSERT_TRUE(first) << text;
        EXPECT_EQ(first->actions.size(), 1u);
        // Store as the engine does and build again: the same trigger.
        auto stored = [](const Trigger& t) {
            Poco::JSON::Object::Ptr out = new Poco::JSON::Object;
            out->set("type", t.type);
            out->set("scope", t.scope);
            out->set("parameters", t.toJson());
            // Written out again because CountingAction::toJson answers an empty object; the round
            // trip therefore covers the trigger and its restriction, not the action.
            out->set("action", parse(R"({"type":"COUNT","parameters":{"n":1}})"));
            if (t.restriction) {
                Poco::JSON::Object::Ptr restriction = new Poco::JSON::Object;
                restriction->set("type", t.restriction->type);
                restriction->set("parameters", t.restriction->toJson());
                out->set("restriction", restriction);
            }
            return vela::jsonToString(out, 0);
        };
        // Goes through text and the parser, so the second trigger is built from what would be read
        // back and not from shared objects.
        std::unique_ptr<Trigger> second(TriggerFactory::create(parse(stored(*first)), makeCounter));
        ASSERT_TRUE(second) << stored(*first);
        // Compares one stored form with the other, not with the input, so the input's spelling,
        // such as startMin as the number 5 or as a string, need not survive.
        EXPECT_EQ(stored(*second), stored(*first));
        // Only the SINGLE_TIME_PATTERN object has a restriction; it must survive there and must
        // not appear on the others.
        EXPECT_EQ(second->restriction != nullptr, std::string(text).find("restriction") != std::string::npos);
    }
}

TEST(TriggerFactoryTest, DropsBadObjectsAndKeepsARefusedActionForStoring) {
    // Members without outer braces, so that each case can append an action, a restriction or
    // nothing.
    const std::string weekly = R"("type":"WEEKLY","scope":"s","parameters":{"weekDay":"MON","hour":"8","minute":"0"})";
    const struct {
        std::string text;
        // A restriction of a known type with a bad value refuses the whole trigger, while one of
        // an unknown type is dropped and the trigger is built without it.
        bool built;
        const char* logged;
    } cases[] = {
        {R"({"type":"WEEKLY","parameters":{"weekDay":"MON","hour":"8","minute":"0"},)" + std::string(ACTION) + "}",
         false, "Exception creating trigger: code="},
        {R"({"type":"WEEKLY","scope":{},"parameters":{"weekDay":"MON","hour":"8","minute":"0"},)" +
             std::string(ACTION) + "}",
         false, "Exception creating trigger: code="},
        {"{" + weekly + "}", false, "Exception creating trigger: code="},
        {R"({"type":"WEEKLY","scope":"s","parameters":{"weekDay":"MON","hour":null,"minute":"0"},)" +
             std::string(ACTION) + "}",
         false, nullptr},
        {"{" + weekly + "," + ACTION + R"(,"restriction":{"type":"TIME_RANGE","parameters":{"test":"in"}}})", false,
         "msg='invalid 'test' value: in'"},
        {"{" + weekly + "," + ACTION + R"(,"restriction":{"type":"DAY_RANGE","parameters":{"test":"in"}}})", true,
         nullptr},
        {"{" + weekly + R"(,"action":{"type":"PLAY_NOTHING","parameters":{}}})", true, nullptr},
    };
    for (const auto& c : cases) {
        vela::test::LogCapture log;
        std::unique_ptr<Trigger> trigger(TriggerFactory::create(parse(c.text), makeCounter));
        EXPECT_EQ(trigger != nullptr, c.built) << c.text;
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged, Poco::Message::PRIO_ERROR), 1) << c.text << "\n" << log.dump();
        }
        // Refused cases leave a null pointer here. Neither of the two built cases keeps a
        // restriction: one names an unknown type, the other has none.
        if (trigger) {
            EXPECT_EQ(trigger->restriction, nullptr);
        }
    }
    // Built again because the loop's triggers are already destroyed.
    std::unique_ptr<Trigger> refused(TriggerFactory::create(
        parse("{" + weekly + R"(,"action":{"type":"PLAY_NOTHING","parameters":{}}})"), makeCounter));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->actions.empty());
    // Fatal on failure, because the next line reads the object.
    ASSERT_FALSE(refused->refusedAction.isNull());
    // Poco's JSON object sorts its keys by default, so "parameters" comes before "type" although
    // the input has them the other way round.
    EXPECT_EQ(vela::jsonToString(refused->refusedAction, 0), R"({"parameters":{},"type":"PLAY_NOTHING"})");
    // A null object is answered with null, not with an exception.
    EXPECT_EQ(TriggerFactory::create(Poco::JSON::Object::Ptr(), makeCounter), nullptr);
}

TEST(TriggerFactoryTest, WeeklyTriggerFiresOnceInItsMinuteAndAfterAJumpOnlyFromTheNextWeek) {
    ZoneScope zone("UTC");
    // 2024-01-08 is a Monday.
    const std::time_t monday8 = 1704700800;
    const struct {
        const char* name;
        std::time_t firstPass;
        // The last case flags 07:59:53 and 08:00:03. The passes from 08:00:13 to 08:00:53 are
        // unflagged and still in the minute, yet none may fire.
        std::vector<std::time_t> jumps; // passes flagged as time jumps
        std::vector<std::time_t> expected;
    } cases[] = {
        {"fires at 08:00:03 only", monday8 - 597, {}, {monday8 + 3}},
        {"created after the minute waits a week", monday8 + 3600 + 3, {}, {}},
        {"a jump pass and the one after it never fire", monday8 - 597, {monday8 - 7, monday8 + 3}, {}},
    };
    for (const auto& c : cases) {
        WeeklyTrigger trigger("s", {{"weekDay", "MON"}, {"hour", "8"}, {"minute", "0"}});
        auto counter = attachCounter(trigger);
        std::vector<std::string> fired;
        // Six days end before the next Monday 08:00, so a trigger that waits a week shows as an
        // empty list. The loop is written out because drivePasses flags offset changes but cannot
        // flag time jumps.
        for (std::time_t t = c.firstPass; t < c.firstPass + 6 * 86400; t += 10) {
            TriggerContext context = TriggerContext::at(seconds(t));
            for (std::time_t jump : c.jumps) {
                // Keeps a flag once set, so a later entry that does not match this pass cannot
                // clear it.
                context.timeJumped = context.timeJumped || jump == t;
            }
            const int before = counter->runs;
            trigger.evaluate(context);
            // Records a pass once, however often the action ran in it. A second firing in the same
            // minute would show as another entry, such as 08:00:13.
            if (counter->runs != before) {
                fired.push_back(iso(seconds(t)));
            }
        }
        std::vector<std::string> expected;
        for (std::time_t t : c.expected) {
            expected.push_back(iso(seconds(t)));
        }
        EXPECT_EQ(fired, expected) << c.name;
    }
}

} // namespace
