// ctest-labels: threads
// ctest-timeout: 120
// ctest-batch
#include "handlers/LegacyHandler.h"

#include "api/ApiMessage.h"
#include "player/PlayerControl.h"

#include "JsonUtil.h"
#include "PlayerSettingsTest.h"

#include <gtest/gtest.h>

#include <filesystem>

using sonarc::test::kLighttpd;
using sonarc::test::kTimezoneHandler;
using sonarc::test::serverTime;

namespace {

/// The legacy handler with the settings rig and no firmware updater; the API
/// version selected is 6 unless a test says.
class LegacyHandlerTest : public sonarc::test::PlayerSettingsTest {
protected:
    // LegacyHandler is used through static calls, so init runs again for every test and takes up
    // the switches stored on this test's device. Messages then go through the version 6 rules
    // until a test selects another.
    LegacyHandlerTest() {
        LegacyHandler::init(services);
        selectedApiVersion = 6;
    }
    // The version is a global that outlives the fixture, so it is put back for whatever runs next
    // in the process.
    ~LegacyHandlerTest() override { selectedApiVersion = DEVICE_API_VERSION; }

    void send(const std::string& json) { LegacyHandler::apply(vela::jsonParse(json)); }
    // Poco numbers its priorities from the most severe upwards, so "at most PRIO_ERROR" counts
    // errors, critical and fatal records, while warnings are left out.
    int errors() const {
        int n = 0;
        for (const auto& record : log.records()) {
            n += record.priority <= Poco::Message::PRIO_ERROR ? 1 : 0;
        }
        return n;
    }
};

TEST_F(LegacyHandlerTest, SettingsActOnChangesAndTheIpAnnouncementOnEveryMessage) {
    const std::string message = R"({"timeZone":"Europe/Berlin","chimeIP":"true","webinterfaceEnabled":false})";
    send(message);
    EXPECT_EQ("Europe/Berlin", uci("timezone.config.value"));
    EXPECT_EQ("true", uci("chime_ip.general.enabled"));
    // The stored option is the inverse of the message's field: webinterfaceEnabled false is kept
    // as disabled "true".
    EXPECT_EQ("true", uci("httpd.webserver.disabled"));
    // The lighttpd stop comes before the timezone restart although timeZone stands first in the
    // message, so the order of the runs is not the order of the keys. newRuns() also uses up what
    // it returns, which is why the next check can expect an empty list.
    EXPECT_EQ((Lines{std::string(kLighttpd) + " [stop]", std::string(kTimezoneHandler) + " [restart]"}), newRuns());
    EXPECT_EQ(1, log.count("timezone changed from '' to 'Europe/Berlin'", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(1, log.count("disabling WEB UI (stopping lighttpd...)", Poco::Message::PRIO_INFORMATION));

    // The IP announcement is written again, as any text; the rest is unchanged.
    device->setConfigValue("chime_ip.general.enabled", "false", true);
    send(message);
    EXPECT_EQ("true", uci("chime_ip.general.enabled"));
    EXPECT_EQ(Lines{}, newRuns());
    // The two fields treat text differently: chimeIP is stored as it came, while
    // webinterfaceEnabled is read as a boolean, so "1" means true and ends up as disabled "false".
    send(R"({"chimeIP":"maybe","webinterfaceEnabled":"1"})");
    EXPECT_EQ("maybe", uci("chime_ip.general.enabled"));
    EXPECT_EQ("false", uci("httpd.webserver.disabled"));
    EXPECT_EQ(Lines{std::string(kLighttpd) + " [start]"}, newRuns());

    // Empty objects and unknown keys change nothing and say nothing.
    log.clear();
    send("{}");
    // Keys must match exactly, case included: "TimeZone" is not timeZone, and "volume" is not
    // audioLevel.
    send(R"({"volume":3,"apiversion":6,"TimeZone":"x"})");
    EXPECT_EQ(Lines{}, newRuns());
    // The player beside the handler logs its own.
    for (const auto& record : log.records()) {
        if (record.logger == "api") {
            // A greater number is a less severe priority, so only debug and trace records of the
            // "api" logger pass here.
            EXPECT_GT(record.priority, Poco::Message::PRIO_INFORMATION) << record.text;
        }
    }
}

TEST_F(LegacyHandlerTest, InitStartsFromTheStoredSwitches) {
    device->setConfigValue("httpd.webserver.disabled", "true", true);
    device->setConfigValue("application.main_config.enable_usb_tracks", "true", true);
    // The constructor's init ran before these options were stored. The second call has to pick
    // them up, or the message below would count as a change and stop lighttpd.
    LegacyHandler::init(services);
    send(R"({"webinterfaceEnabled":false,"enableUsbTracks":true})");
    EXPECT_EQ(Lines{}, newRuns());
    EXPECT_FALSE(log.contains("enable usb tracks changed"));
    send(R"({"enableUsbTracks":false})");
    EXPECT_EQ(1, log.count("enable usb tracks changed from true to false", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ("false", uci("application.main_config.enable_usb_tracks"));
    // "yes" is read as true, and what gets stored is the normalised "true", not the text that was
    // sent.
    send(R"({"enableUsbTracks":"yes"})");
    EXPECT_EQ(1, log.count("enable usb tracks changed from false to true", Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ("true", uci("application.main_config.enable_usb_tracks"));
}

TEST_F(LegacyHandlerTest, V3SetsTheClockOnceAndThenOnlyWhenAMinuteOff) {
    // Drops the clock calls recorded so far, so that the first row sees only its own.
    newClockCalls();
    const struct {
        std::string time;
        const char* alreadySet; // nullptr: the clock is left alone
    } cases[] = {
        {serverTime(1000), "NO"},         {serverTime(1000), nullptr}, {serverTime(59000), nullptr},
        {serverTime(61000), "YES"},       {serverTime(-61500), "YES"}, {"-5", nullptr},
        {"9223372036854775807", nullptr},
    };
    // The rows share one handler and depend on their order. The first sets the clock though it is
    // just 1 second off, because none was set before. After that 59000 ms is too little to act on,
    // while 61000 ms ahead or 61500 ms behind is enough.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        log.clear();
        send(R"({"serverTime":)" + c.time + R"(,"chimeIP":"x"})");
        const Poco::Int64 ms = std::stoll(c.time);
        // The message carries milliseconds and the clock is set in whole seconds, so 1500 would
        // become 1.
        EXPECT_EQ(c.alreadySet ? Lines{"clock " + std::to_string(ms / 1000)} : Lines{}, newClockCalls());
        if (c.alreadySet) {
            EXPECT_EQ(1,
                      log.count(std::string("setting system time. Was already set: ") + c.alreadySet + "\nold time: ",
                                Poco::Message::PRIO_INFORMATION));
        }
        // Under this version a negative time is readable and merely ignored at debug level,
        // whereas version 2 ends the whole message over it.
        if (ms < 0) {
            EXPECT_EQ(1, log.count("ignoring invalid serverTime: -5", Poco::Message::PRIO_DEBUG));
        }
        EXPECT_EQ(0, errors()) << log.dump();
    }
}

TEST_F(LegacyHandlerTest, V2AppliesTheAudioLevelAndSetsTheClockOnEveryMessage) {
    send(R"({"audioLevel":40})");
    EXPECT_EQ(50, PlayerControlUse()->getVolume()) << "ignored above version 2";
    selectedApiVersion = 2;
    newClockCalls();
    // Taken once and sent twice, so that both clock calls carry the same second and can be
    // compared as equal lines.
    const std::string now = serverTime(0);
    send(R"({"audioLevel":40,"serverTime":)" + now + "}");
    EXPECT_EQ(40, PlayerControlUse()->getVolume());
    EXPECT_EQ("40", uci("application.audio.player_volume_percent"));
    // The old value is 0 although the player stood at 50: the handler compares with the last level
    // it was sent, not with the player's volume.
    EXPECT_EQ(1, log.count("volume changed from 0 to 40", Poco::Message::PRIO_INFORMATION));
    send(R"({"audioLevel":"40","serverTime":)" + now + "}");
    // The text "40" is read as the number 40 and so equals the remembered level; the count stays
    // at the one change from before.
    EXPECT_EQ(1, log.count("volume changed from"));
    // Two calls for the same time: version 2 has no one-minute threshold and sets the clock
    // whenever a message brings a time.
    EXPECT_EQ(Lines(2, "clock " + std::to_string(std::stoll(now) / 1000)), newClockCalls());
    // Above 100 it is remembered as sent; the player clamps.
    send(R"({"audioLevel":4294967295})");
    EXPECT_EQ(1, log.count("volume changed from 40 to 4294967295"));
    EXPECT_EQ(100, PlayerControlUse()->getVolume());

    // A negative time cannot be read: the message ends there.
    send(R"({"serverTime":-1,"enableUsbTracks":true,"firmware":{"version":"6.2.1","imageUrl":"http://x/"}})");
    // serverTime is handled before firmware and enableUsbTracks, so failing there keeps both from
    // being looked at, as the missing change lines below show.
    EXPECT_EQ(1, log.count("exception processing json data field='serverTime'. code=0 msg='Out of range",
                           Poco::Message::PRIO_ERROR))
        << log.dump();
    EXPECT_FALSE(log.contains("firmware field changed"));
    EXPECT_FALSE(log.contains("enable usb tracks changed"));
    EXPECT_EQ(Lines{}, newClockCalls());
    send(R"({"audioLevel":"loud","enableUsbTracks":true})");
    EXPECT_EQ(1, log.count("exception processing json data field='audioLevel'. code=", Poco::Message::PRIO_ERROR));
    EXPECT_FALSE(log.contains("enable usb tracks changed"));
}

TEST_F(LegacyHandlerTest, AValueThatCannotBeReadEndsOnlyItsMessage) {
    const struct {
        const char* json;
        const char* field;
    } cases[] = {
        {R"({"schedule":null,"enableUsbTracks":true})", "schedule"},
        {R"({"chimeIP":null,"enableUsbTracks":true})", "chimeIP"},
        {R"({"webinterfaceEnabled":null,"enableUsbTracks":true})", "webinterfaceEnabled"},
        {R"({"timeZone":null,"enableUsbTracks":true})", "timeZone"},
        {R"({"serverTime":"soon","enableUsbTracks":true})", "serverTime"},
        {R"({"serverTime":1e20,"enableUsbTracks":true})", "serverTime"},
        {R"({"firmware":"x","enableUsbTracks":true})", "firmware"},
        {R"({"firmware":{"version":null,"imageUrl":"u"},"enableUsbTracks":true})", "firmware"},
        {R"({"enableUsbTracks":null})", "enableUsbTracks"},
    };
    // Nearly every row adds a valid enableUsbTracks, which is handled last: its change line would
    // show that the message had gone on past the bad field. The last row makes that field itself
    // unreadable. 1e20 fails as a number too, being beyond the 64-bit maximum of about 9.2e18.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        log.clear();
        send(c.json);
        // The field named is the top-level one, so a null version inside the object is reported as
        // 'firmware'.
        EXPECT_EQ(1, log.count(std::string("exception processing json data field='") + c.field + "'. code=",
                               Poco::Message::PRIO_ERROR))
            << log.dump();
        EXPECT_FALSE(log.contains("enable usb tracks changed"));
    }
    // The next message goes through.
    send(R"({"enableUsbTracks":true})");
    // The change still starts from false: none of the failed messages got as far as altering the
    // remembered switch.
    EXPECT_TRUE(log.contains("enable usb tracks changed from false to true"));
    EXPECT_EQ(Lines{}, newRuns());
}

TEST_F(LegacyHandlerTest, FirmwareIsQueuedOnlyForAnotherVersion) {
    // Without an updater the queueing fails: a standard exception, named by its step.
    send(R"({"firmware":{"version":"6.3.0","imageUrl":"http://127.0.0.1:9/fw"},"enableUsbTracks":true})");
    // The change is logged before the queueing is tried, so this line appears even though the next
    // step throws.
    EXPECT_EQ(1, log.count("firmware field changed:\nversion : from '' to '6.3.0'\nurl     : from '' to "
                           "'http://127.0.0.1:9/fw'",
                           Poco::Message::PRIO_INFORMATION));
    EXPECT_EQ(1, log.count("std exception processing legacy message: field='firmware' what='the firmware updater "
                           "does not exist'",
                           Poco::Message::PRIO_ERROR))
        << log.dump();
    EXPECT_FALSE(log.contains("enable usb tracks changed"));

    // The system's own version is logged and queues nothing; a repeat or an
    // object without its URL does nothing at all.
    log.clear();
    send(R"({"firmware":{"version":"6.2.1","imageUrl":"http://127.0.0.1:9/fw"},"enableUsbTracks":true})");
    send(R"({"firmware":{"version":"6.2.1","imageUrl":"http://127.0.0.1:9/fw"}})");
    send(R"({"firmware":{"version":"7"}})");
    // One line for three messages: the first is a change, the second repeats it, and the third
    // lacks imageUrl and is skipped although its version is new.
    EXPECT_EQ(1, log.count("firmware field changed:"));
    // No updater exists here, so any attempt to queue would have logged an error; none shows that
    // the running version never gets that far.
    EXPECT_EQ(0, errors()) << log.dump();
    EXPECT_TRUE(log.contains("enable usb tracks changed from false to true"));
}

TEST_F(LegacyHandlerTest, FailedStoresAreLoggedAndTheMessageGoesOn) {
    // A directory in place of the package file makes storing fail. The file has to be removed
    // first, as a directory cannot be created over it.
    for (const char* package : {"timezone", "chime_ip", "application"}) {
        root.remove(std::string("/etc/config/") + package);
        std::filesystem::create_directories(root.file(std::string("/etc/config/") + package));
    }
    selectedApiVersion = 2;
    send(R"({"audioLevel":30,"schedule":"1","chimeIP":"true","timeZone":"Asia/Tokyo","enableUsbTracks":true})");
    EXPECT_EQ(30, PlayerControlUse()->getVolume());
    EXPECT_EQ(1, log.count("failed to store volume: ", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(1, log.count("failed settine option 'chime_ip.general.enabled' to 'true'", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(1, log.count("failed to set timezone.config.value to 'Asia/Tokyo'", Poco::Message::PRIO_ERROR));
    // The restart does not depend on the store: the handler runs it even though the new timezone
    // could not be written.
    EXPECT_EQ(Lines{std::string(kTimezoneHandler) + " [restart]"}, newRuns());
    EXPECT_EQ(1, log.count("failed to store enable_usb_tracks: ", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(0, log.count("exception processing")) << log.dump();
    // All remembered: the same message again stores nothing new.
    log.clear();
    // chimeIP is left out on purpose: it is written on every message, so it would fail again and
    // spoil the check for zero errors.
    send(R"({"audioLevel":30,"timeZone":"Asia/Tokyo","enableUsbTracks":true})");
    EXPECT_EQ(0, errors()) << log.dump();
    EXPECT_EQ(Lines{}, newRuns());
}

} // namespace
