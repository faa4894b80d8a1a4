// ctest-labels: threads
// ctest-timeout: 120
// ctest-batch
#include "handlers/ApiHandlers.h"
#include "player/ParameterApi.h"

#include "player/PlayerControl.h"
#include "timings/Timings.h"

#include "JsonUtil.h"
#include "PlayerSettingsTest.h"
#include "audio/NullFrameSink.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>

using sonarc::test::kLighttpd;
using sonarc::test::kTimezoneHandler;
using sonarc::test::serverTime;

namespace {

/// The parameter API with the settings rig.
class ParameterApiTest : public sonarc::test::PlayerSettingsTest {
protected:
    /// The JSON value `json` as the portal's data carries it.
    static Poco::Dynamic::Var value(const std::string& json) {
        // Parsing inside an object gives the value the type a real request would have: 42 arrives
        // as a number, "42" in quotes as a string.
        return vela::jsonParse(R"({"v":)" + json + "}")->get("v");
    }
    /// setParameter's result text, or "throws: " and the exception's text.
    std::string set(const std::string& key, const std::string& json) {
        // Keeps two kinds of refusal apart: a value that cannot be converted throws, while one
        // that converts but is not allowed comes back as a return code. For the volume, -1 throws
        // and 101 gives "Bad Value".
        try {
            return ParameterApi::setParameter(*device, key, value(json)).text;
        } catch (const Poco::Exception& e) {
            return "throws: " + e.displayText();
        }
    }
    /// The answer of SET_PARAMETER with `dataJson` ("" for none), its "response" as compact JSON.
    std::string request(const std::string& dataJson) {
        // The object is left open here; its closing brace is added when the text is parsed. An
        // empty `dataJson` leaves the field out, while "null" sends it as null.
        std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"p-1","operation":"SET_PARAMETER")";
        if (!dataJson.empty()) {
            text += R"(,"data":)" + dataJson;
        }
        const ApiAnswer answer =
            handleSetParameter(services, std::make_shared<ApiMessageReader>(vela::jsonParse(text + "}")));
        return answer ? vela::jsonToString(answer->getResponse(), 0) : "<no answer>";
    }
    /// Puts a folder where a UCI package's file was: every read and write of it fails.
    void breakPackage(const std::string& name) {
        // The file must go first, as a folder cannot be made over it. A folder fails reads and
        // writes even for root, whom missing permissions would not stop.
        root.remove("/etc/config/" + name);
        std::filesystem::create_directories(root.file("/etc/config/" + name));
    }
};

TEST_F(ParameterApiTest, EachKeyConvertsChecksAndStoresItsValue) {
    const std::string schedule(672, '1');
    static const char* const kVolume = "application.audio.player_volume_percent";
    static const char* const kCrossfade = "application.audio.local_crossfade_ms";
    // The rows run in order on one device, and each builds on what the last one stored: the
    // refused volumes expect "0" because the last accepted row set it. Keep this in mind when
    // moving or adding rows.
    const struct {
        const char* key;
        // JSON text, so a string carries its own quotes. Numbers are cut, not rounded: 42.7 is
        // stored as 42. For switches, a text other than "false" in any case, "0" or an empty one
        // converts to true, which is why "off" turns the option on.
        std::string json;
        // Compared as a prefix, so a bare "throws: " accepts any exception text.
        const char* result; // the return code's text, or the start of "throws: ..."
        // For an unsupported key this names some other option, which must be unchanged after the
        // call.
        const char* option; // a UCI option read back after the call
        const char* stored; // its value then
        Lines runs;         // the stand-ins run by the call
    } cases[] = {
        {"application.audio.volume", "100", "OK", kVolume, "100", {}},
        {"application.audio.volume", R"("42")", "OK", kVolume, "42", {}},
        {"application.audio.volume", "42.7", "OK", kVolume, "42", {}},
        {"application.audio.volume", "true", "OK", kVolume, "1", {}},
        {"application.audio.volume", "0", "OK", kVolume, "0", {}},
        {"application.audio.volume", "101", "Bad Value", kVolume, "0", {}},
        {"application.audio.volume", "-1", "throws: Out of range", kVolume, "0", {}},
        {"application.audio.volume", "4294967296", "throws: Out of range: Value too large.", kVolume, "0", {}},
        {"application.audio.volume", "1e20", "throws: Out of range: Value too large.", kVolume, "0", {}},
        {"application.audio.volume", "null", "throws: Invalid access: Can not convert empty value.", kVolume, "0", {}},
        {"application.audio.volume", R"("")", "throws: ", kVolume, "0", {}},
        {"application.audio.volume", R"("abc")", "throws: ", kVolume, "0", {}},
        {"application.audio.volume", "{}", "throws: ", kVolume, "0", {}},
        {"application.audio.volume", "[]", "throws: ", kVolume, "0", {}},
        {"application.audio.local_crossfade_ms", "12000", "OK", kCrossfade, "12000", {}},
        {"application.audio.local_crossfade_ms", "12001", "Bad Value", kCrossfade, "12000", {}},
        {"application.audio.local_crossfade_ms", "0", "OK", kCrossfade, "0", {}},
        {"application.main_config.schedule",
         '"' + schedule + '"',
         "OK",
         "application.main_config.schedule",
         schedule.c_str(),
         {}},
        {"application.main_config.schedule", "0", "OK", "application.main_config.schedule", "0", {}},
        {"application.main_config.enable_usb_tracks",
         R"("off")",
         "OK",
         "application.main_config.enable_usb_tracks",
         "true",
         {}},
        {"application.main_config.enable_usb_tracks",
         R"("FALSE")",
         "OK",
         "application.main_config.enable_usb_tracks",
         "false",
         {}},
        {"application.main_config.enable_usb_tracks",
         "2",
         "OK",
         "application.main_config.enable_usb_tracks",
         "true",
         {}},
        {"application.main_config.playback_report_enabled",
         "true",
         "OK",
         "application.main_config.playback_report_enabled",
         "true",
         {}},
        {"application.main_config.playback_report_enabled",
         R"("False")",
         "OK",
         "application.main_config.playback_report_enabled",
         "false",
         {}},
        // The web switch is inverted: the option says whether the interface is off.
        {"httpd.webserver.disabled",
         "true",
         "OK",
         "httpd.webserver.disabled",
         "true",
         {std::string(kLighttpd) + " [stop]"}},
        {"httpd.webserver.disabled", R"("yes")", "OK", "httpd.webserver.disabled", "true", {}},
        {"httpd.webserver.disabled",
         "0",
         "OK",
         "httpd.webserver.disabled",
         "false",
         {std::string(kLighttpd) + " [start]"}},
        {"httpd.webserver.disabled", "null", "throws: ", "httpd.webserver.disabled", "false", {}},
        {"timezone.config.value",
         R"("Europe/Berlin")",
         "OK",
         "timezone.config.value",
         "Europe/Berlin",
         {std::string(kTimezoneHandler) + " [restart]"}},
        {"timezone.config.value", R"("Europe/Berlin")", "OK", "timezone.config.value", "Europe/Berlin", {}},
        {"timezone.config.value",
         "7",
         "OK",
         "timezone.config.value",
         "7",
         {std::string(kTimezoneHandler) + " [restart]"}},
        {"chime_ip.general.enabled", "1", "OK", "chime_ip.general.enabled", "true", {}},
        {"chime_ip.general.enabled", R"("false")", "OK", "chime_ip.general.enabled", "false", {}},
        {"x.y.z", "1", "Unsupported", "chime_ip.general.enabled", "false", {}},
        {"", "1", "Unsupported", "chime_ip.general.enabled", "false", {}},
        {"Application.audio.volume", "5", "Unsupported", kVolume, "0", {}},
    };
    // The runs are read in every round, so each row answers for its own scripts only. Setting a
    // switch or timezone to the value it already has runs nothing: "yes" after true does not stop
    // the web server again.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.json);
        const std::string result = set(c.key, c.json);
        EXPECT_EQ(0u, result.find(c.result)) << result;
        EXPECT_EQ(c.stored, uci(c.option).value_or("<missing>"));
        EXPECT_EQ(c.runs, newRuns());
    }
    // The running player must have taken the values too, not just the configuration. Both end at
    // 0, the last accepted value of each.
    EXPECT_EQ(0, PlayerControlUse()->getVolume());
    EXPECT_EQ(0, PlayerControlUse()->getCrossfadeTime());
    // One start and one stop for five web rows: the repeated "yes" and the null that throws must
    // not log either.
    EXPECT_EQ(1, log.count("enabling WEB UI (starting lighttpd...)", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(1, log.count("disabling WEB UI (stopping lighttpd...)", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(1, log.count("Metadata Logger enabled: 1", Poco::Message::PRIO_NOTICE));
}

TEST_F(ParameterApiTest, ServerTimeSetsTheClockOnlyWhenItIsMoreThanTwoSecondsOff) {
    // The first four rows lie on both sides of the two-second tolerance, in both directions. The
    // others test the range: 0 and 253402300799999 are the ends that are accepted, and -1 and
    // 253402300800000 are the first values outside.
    const struct {
        std::string json;
        bool sets;
    } cases[] = {
        {serverTime(1000), false},
        {serverTime(-1000), false},
        {serverTime(3000), true},
        {serverTime(-3500), true},
        {"0", true}, // 1970 is a time like any other
        {"-1", false},
        {"9223372036854775807", false},
        {"253402300800000", false},
        {"253402300799999", true},
    };
    // Drops calls recorded before the first row, which would otherwise be counted as its own.
    newClockCalls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        log.clear();
        // An ignored time is answered with OK as well, so only the clock calls and the log tell
        // the rows apart.
        EXPECT_EQ("OK", set("serverTime", c.json));
        const Poco::Int64 ms = std::stoll(c.json);
        // The clock is set in whole seconds and the division cuts the rest: 253402300799999
        // becomes 253402300799.
        EXPECT_EQ(c.sets ? Lines{"clock " + std::to_string(ms / 1000)} : Lines{}, newClockCalls());
        EXPECT_EQ(c.sets ? 1 : 0, log.count("setting system time. \nold time: ", Poco::Message::PRIO_INFORMATION));
        // Only values out of range are logged as invalid. The rows within the tolerance are left
        // out quietly.
        if (ms < 0 || ms > 253402300799999) {
            EXPECT_EQ(1, log.count("ignoring invalid serverTime: " + c.json, Poco::Message::PRIO_DEBUG)) << log.dump();
        }
    }
    // The loop has also set the time 0, but its log is cleared before each row; clearing again
    // leaves only the next call to be counted.
    log.clear();
    set("serverTime", "0");
    EXPECT_EQ(1, log.count("\nnew time: 1970-01-01T00:00:00Z")) << log.dump();
    // A text fails in the conversion and throws, unlike a number out of range, which is ignored
    // with OK.
    EXPECT_EQ(0u, set("serverTime", R"("soon")").find("throws: ")) << "a text that is no number";
}

TEST_F(ParameterApiTest, StoresThatFailAreErrorsWhileTheChangeStaysInForce) {
    // The stored value is lost, but the timezone script still runs with its restart, so the error
    // speaks of the store and not of the change.
    breakPackage("timezone");
    EXPECT_EQ("I/O Error", set("timezone.config.value", R"("Europe/Berlin")"));
    EXPECT_EQ(Lines{std::string(kTimezoneHandler) + " [restart]"}, newRuns());
    EXPECT_EQ(1, log.count("failed to set timezone.config.value to 'Europe/Berlin'", Poco::Message::PRIO_ERROR));

    breakPackage("httpd");
    // The same order of things for the web server: it is stopped although the option cannot be
    // written.
    EXPECT_EQ("I/O Error", set("httpd.webserver.disabled", "true"));
    EXPECT_EQ(Lines{std::string(kLighttpd) + " [stop]"}, newRuns());

    breakPackage("chime_ip");
    EXPECT_EQ("I/O Error", set("chime_ip.general.enabled", "true"));
    EXPECT_EQ(1, log.count("failed settine option 'chime_ip.general.enabled' to 'true'", Poco::Message::PRIO_ERROR));

    // Only the IP announcement's store is missing; its unchanged value needs none.
    EXPECT_EQ("OK", set("chime_ip.general.enabled", "false"));

    // All five settings below live in this one package, so breaking it once covers them.
    breakPackage("application");
    EXPECT_EQ("I/O Error", set("application.audio.volume", "30"));
    // The player already plays at the new volume when the store fails, and it is not set back.
    EXPECT_EQ(30, PlayerControlUse()->getVolume());
    EXPECT_EQ(1, log.count("failed to store volume: ", Poco::Message::PRIO_ERROR));
    EXPECT_EQ("I/O Error", set("application.audio.local_crossfade_ms", "700"));
    EXPECT_EQ(700, PlayerControlUse()->getCrossfadeTime());
    EXPECT_EQ(1, log.count("failed to store crossFadeTime: ", Poco::Message::PRIO_ERROR));
    EXPECT_EQ("I/O Error", set("application.main_config.schedule", R"("1")"));
    EXPECT_EQ("I/O Error", set("application.main_config.enable_usb_tracks", "true"));
    EXPECT_EQ("I/O Error", set("application.main_config.playback_report_enabled", "true"));
    EXPECT_EQ(1, log.count("failed to store playback_report_enabled: ", Poco::Message::PRIO_ERROR));
    // A player made on that configuration starts all the same, at the default volume.
    destroyPlayerControl();
    // The old player is destroyed first, and its volume of 30 was not stored. The new one cannot
    // read the option either and falls back to 50.
    EXPECT_NO_THROW(
        createPlayerControl(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr}));
    EXPECT_EQ(50, PlayerControlUse()->getVolume());
    // A timezone with a line break is refused by UCI, whatever the package.
    root.remove("/etc/config/timezone");
    // The package is whole again, so the error below can come only from the value. In the raw
    // literal \n is a JSON escape, which the parser turns into a real line break.
    root.writeUciPackage("timezone", "config zone 'config'\n\toption value 'UTC'\n");
    EXPECT_EQ("I/O Error", set("timezone.config.value", R"("Europe/Berlin\nx")"));
    // The refused value leaves the earlier one in place.
    EXPECT_EQ("UTC", uci("timezone.config.value").value_or("<missing>"));
}

TEST_F(ParameterApiTest, SetParameterAnswersByTheKeysItTried) {
    // 102400 characters, to show that a long value passes through the request and the store uncut.
    const std::string bigZone(100 * 1024, 'z');
    std::string manyKeys = "{";
    // Builds {"k0":0,"k1":1,...} up to k999, with a comma before each key but the first. None of
    // them is supported.
    for (int i = 0; i < 1000; ++i) {
        manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    manyKeys += "}";
    // With a single key the answer carries that key's own code and message. With several, one
    // failure is enough for a bare ERROR without details, as no single message would fit. An empty
    // object has nothing that could fail and is OK, while data that is no object counts as
    // missing. A value that throws in setParameter, like -1, is answered as "Bad Value".
    const struct {
        std::string data;
        const char* answer;
    } cases[] = {
        {"", R"({"code":"INVALID_VALUE","message":"data field is missing","result":"ERROR"})"},
        {"null", R"({"code":"INVALID_VALUE","message":"data field is missing","result":"ERROR"})"},
        {"[1]", R"({"code":"INVALID_VALUE","message":"data field is missing","result":"ERROR"})"},
        {"{}", R"({"result":"OK"})"},
        {R"({"application.audio.volume":100})", R"({"result":"OK"})"},
        {R"({"application.audio.volume":101})", R"({"code":"INVALID_VALUE","message":"Bad Value","result":"ERROR"})"},
        {R"({"application.audio.volume":-1})", R"({"code":"INVALID_VALUE","message":"Bad Value","result":"ERROR"})"},
        {R"({"x.y.z":1})", R"({"code":"UNSUPPORTED","message":"Unsupported","result":"ERROR"})"},
        {R"({"application.audio.local_crossfade_ms":500,"application.audio.volume":null})", R"({"result":"ERROR"})"},
        {R"({"application.audio.volume":150,"application.audio.local_crossfade_ms":600})", R"({"result":"ERROR"})"},
        {R"({"timezone.config.value":")" + bigZone + R"("})", R"({"result":"OK"})"},
        {manyKeys, R"({"result":"ERROR"})"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters, as the row with the long timezone would otherwise put 100 KB into
        // each failure message.
        SCOPED_TRACE(c.data.substr(0, 80));
        EXPECT_EQ(c.answer, request(c.data));
    }
    // The refused and unconvertible volumes changed nothing; the keys beside them were applied.
    EXPECT_EQ(100, PlayerControlUse()->getVolume());
    // The rows set 500 and then 600, each beside a volume that fails, once written after it and
    // once before it.
    EXPECT_EQ(600, PlayerControlUse()->getCrossfadeTime());
    EXPECT_EQ(bigZone, uci("timezone.config.value").value_or("<missing>"));
    // Logged by the -1 row alone: 101 and 150 do convert and are refused later, without this
    // warning.
    EXPECT_EQ(
        1, log.count("cannot convert value of 'application.audio.volume': Out of range", Poco::Message::PRIO_WARNING));
    EXPECT_EQ(1, log.count("cannot convert value of 'application.audio.volume': Invalid access: Can not convert "
                           "empty value.",
                           Poco::Message::PRIO_WARNING));

    breakPackage("timezone");
    // A failed store has a message but no "code" field, unlike a bad value or an unsupported key.
    EXPECT_EQ(R"({"message":"I/O Error","result":"ERROR"})", request(R"({"timezone.config.value":"UTC"})"));
}

// A script killed at its time-out puts its option back, unless something
// else wrote the option meanwhile: that value stays.
TEST_F(ParameterApiTest, ATimedOutScriptPutsBackOnlyTheValueItWasGiven) {
    // One second against the script's sleep of 30, so the time-out ends both cases.
    timings::apply({{Timing::timezoneScriptTimeout, "timezone.scriptTimeout", std::chrono::seconds(1)}});
    // Restores the shared timings when the test ends, also after a failure, so that later tests do
    // not run with the short time-out.
    struct DefaultTimings {
        ~DefaultTimings() { timings::apply(timings::defaults()); }
    } restore;
    // The path inside the test's root, since the script edits the package file directly and not
    // through the device.
    const std::string package = root.file("/etc/config/timezone");
    const struct {
        const char* name;
        // The second script swaps Zone/Slow for Zone/Other, with | as sed's separator because the
        // values contain slashes. It finds its text only if the new value was stored before the
        // script started, so the row depends on that order too.
        std::string script;
        const char* after;
    } cases[] = {
        {"hangs", "sleep 30", "UTC"},
        {"rewrites the option, then hangs", "sed -i \"s|Zone/Slow|Zone/Other|\" '" + package + "'; sleep 30",
         "Zone/Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives both rows the same value to fall back to; the second would otherwise start from
        // whatever the first left.
        device->setConfigValue("timezone.config.value", "UTC", true);
        root.writeFile(kTimezoneHandler, "#!/bin/sh\n" + c.script + "\n", 0755);
        EXPECT_EQ(vela::ReturnCode::E_TIMEOUT.text, set("timezone.config.value", R"("Zone/Slow")"));
        // In the first row the option still holds Zone/Slow when the script is killed, so UTC
        // comes back. In the second it holds Zone/Other, which is not the value this call stored,
        // and it stays.
        EXPECT_EQ(c.after, uci("timezone.config.value").value_or("<none>"));
    }
}

} // namespace
