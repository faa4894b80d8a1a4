// ctest-labels: threads
// ctest-timeout: 300
// The player's local sources on a fresh device root: the USB tracks and
// their stored setting, the failover tracks' first wait, and event files
// laid over the background, heard through a paced sound device.
#include "player/PlayerControl.h"

#include "platform/Device.h"

#include "engine/FakeEngineClock.h"
#include "engine/PacedOutput.h"
#include "engine/ScriptedSource.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "Executors.h"
#include "Exception.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "audio/NullFrameSink.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::engineTestFormat;
using sonarc::test::kTimingHolds;
using sonarc::test::PacedOutput;
using sonarc::test::UseDeviceRoot;
using vela::test::eventually;

class PlayerControlLocalSourcesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }
    PlayerControlLocalSourcesTest() {
        setApplication({});
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
    }

    /// The package "application" with these options of main_config.
    void setApplication(const std::map<std::string, std::string>& mainConfig) {
        std::string text = "config settings 'main_config'\n";
        for (const auto& [key, value] : mainConfig) {
            text += "\toption " + key + " '" + value + "'\n";
        }
        text += "\nconfig settings 'audio'\n\toption local_crossfade_ms '0'\n";
        root.writeUciPackage("application", text);
    }
    ~PlayerControlLocalSourcesTest() override {
        player.reset();
        // As main does at its end: the sources' last tear-downs (they log)
        // end within the test, not under the next test's log capture.
        vela::Executors::shutdown();
    }
    void
    start(const std::shared_ptr<vela::FrameSink>& output = std::make_shared<vela::NullFrameSink>(engineTestFormat())) {
        player = std::make_unique<PlayerControl>(output, engineTestFormat(), PlayerLinks{*device, nullptr});
    }
    std::optional<std::string> uci(const std::string& key) const {
        std::string value;
        return device->getConfigValue(key, &value) ? std::optional<std::string>(value) : std::nullopt;
    }
    /// The inode of the package file: each store renames a new file over it.
    ino_t applicationFile() const {
        struct stat st {};
        ::stat(root.file("/etc/config/application").c_str(), &st);
        return st.st_ino;
    }
    /// A stereo MP3 sine under the device root.
    void tone(const std::string& devicePath, int hz, double seconds) const {
        std::filesystem::create_directories(std::filesystem::path(root.file(devicePath)).parent_path());
        vela::test::ffmpeg(
            {"-f", "lavfi", "-i",
             "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=" + std::to_string(seconds), "-ac",
             "2", "-c:a", "libmp3lame", "-b:a", "128k", root.file(devicePath)});
    }
    int sourceLogs(const std::string& source, const std::string& fragment) const {
        int count = 0;
        for (const auto& text : log.texts("src." + source)) {
            count += text.find(fragment) != std::string::npos;
        }
        return count;
    }

    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
    vela::test::LogCapture log;
    std::unique_ptr<PlayerControl> player;
};

// The LOCAL_USB source follows its setting; a value already in effect and
// stored is neither applied nor written again.
TEST_F(PlayerControlLocalSourcesTest, UsbTracksFollowTheirSetting) {
    start();
    EXPECT_EQ(uci("application.main_config.enable_usb_tracks"), std::nullopt) << "off at start: nothing written";
    const struct {
        bool enable;
        int made;  // LOCAL_USB sources handed over so far
        int moved; // LOCAL_USB holders removed so far
        bool written;
    } steps[] = {
        {true, 1, 0, true}, {true, 1, 0, false}, {false, 1, 1, true}, {false, 1, 1, false}, {true, 2, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.enable ? "enable" : "disable") + " after " + std::to_string(step.made));
        const ino_t before = applicationFile();
        player->enableLocalUsbTracks(step.enable);
        EXPECT_EQ(log.count("setting LOCAL_USB(500) with 'src.LOCAL_USB'"), step.made) << log.dump();
        EXPECT_EQ(log.count("moving LOCAL_USB(500) to out list"), step.moved);
        EXPECT_EQ(uci("application.main_config.enable_usb_tracks"), step.enable ? "true" : "false");
        EXPECT_EQ(applicationFile() != before, step.written);
    }
}

// A setting that could not be stored is reported to the caller after the
// change, and a later call with the same value stores it without touching
// the source.
TEST_F(PlayerControlLocalSourcesTest, AnUnstoredSettingIsWrittenAgain) {
    start();
    std::filesystem::remove_all(root.file("/tmp/.uci"));
    root.writeFile("/tmp/.uci", "not a folder");
    const char* const failure =
        "failed to store enable_usb_tracks: cannot write 'application.main_config.enable_usb_tracks'";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            player->enableLocalUsbTracks(true);
            ADD_FAILURE() << "no exception";
        } catch (const vela::InputOutputException& e) {
            EXPECT_EQ(std::string(e.what()), failure);
        }
        EXPECT_EQ(log.count(failure, Poco::Message::PRIO_ERROR), attempt) << log.dump();
        EXPECT_EQ(log.count("setting LOCAL_USB(500)"), 1) << "applied once";
    }
    EXPECT_EQ(uci("application.main_config.enable_usb_tracks"), std::nullopt);

    root.remove("/tmp/.uci");
    player->enableLocalUsbTracks(true);
    EXPECT_EQ(uci("application.main_config.enable_usb_tracks"), "true");
    EXPECT_EQ(log.count("setting LOCAL_USB(500)"), 1);
    EXPECT_EQ(log.count("moving LOCAL_USB(500)"), 0);
    const ino_t stored = applicationFile();
    player->enableLocalUsbTracks(true);
    EXPECT_EQ(applicationFile(), stored) << "stored now: not written again";
}

// A stored setting that cannot be written back at start only logs: the
// player is built with the USB source, and a later call stores the setting
// without making a second source.
TEST_F(PlayerControlLocalSourcesTest, AnUnstoredSettingAtStartIsOnlyLogged) {
    setApplication({{"enable_usb_tracks", "true"}});
    // A save folder others may write to is refused for writes only: a plain
    // file there would block reading the stored setting as well.
    const std::filesystem::path saveFolder = root.file("/tmp/.uci");
    std::filesystem::create_directories(saveFolder);
    std::filesystem::permissions(saveFolder, std::filesystem::perms::all);
    const char* const failure =
        "failed to store enable_usb_tracks: cannot write 'application.main_config.enable_usb_tracks'";
    ASSERT_NO_THROW(start());
    EXPECT_EQ(log.count(failure, Poco::Message::PRIO_ERROR), 1) << log.dump();
    EXPECT_EQ(log.count("setting LOCAL_USB(500) with 'src.LOCAL_USB'"), 1);

    std::filesystem::permissions(saveFolder, std::filesystem::perms::owner_all);
    const ino_t before = applicationFile();
    player->enableLocalUsbTracks(true);
    EXPECT_NE(applicationFile(), before) << "written again";
    EXPECT_EQ(uci("application.main_config.enable_usb_tracks"), "true");
    EXPECT_EQ(log.count("setting LOCAL_USB(500)"), 1) << "the source is left as it is";
    EXPECT_EQ(log.count("moving LOCAL_USB(500)"), 0);
}

// The failover tracks do not open in their first ten seconds; the events
// source waits for files.
TEST_F(PlayerControlLocalSourcesTest, FailoverTracksWaitTenSecondsFirst) {
    sonarc::test::FakeEngineClock clock;
    tone("/mnt/data/music/a.mp3", 440, 3);
    root.writeFile("/mnt/data/music/playlist.m3u", "a.mp3\n");
    start();
    EXPECT_EQ(log.count("setting FAILOVER_TRACKS(100) with 'src.FAILOVER_TRACKS'"), 1) << log.dump();
    EXPECT_EQ(log.count("setting EVENT(750) with 'src.EVENT'"), 1);
    EXPECT_EQ(log.count("folder or playlist: '" + root.file("/mnt/data/music/playlist.m3u") + "'"), 1);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(sourceLogs("FAILOVER_TRACKS", "CLOSED --> OPENING"), 0) << log.dump();
    clock.advance(9900ms);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sourceLogs("FAILOVER_TRACKS", "CLOSED --> OPENING"), 0);
    clock.advance(200ms);
    EXPECT_TRUE(eventually([&] { return sourceLogs("FAILOVER_TRACKS", "CLOSED --> OPENING") == 1; }, 3s));
    EXPECT_EQ(sourceLogs("EVENT", "CLOSED --> OPENING"), 1) << "opened at once, with nothing to load";
}

// An event file masks the background while it plays and gives it back; a
// flush stops the event at once.
TEST_F(PlayerControlLocalSourcesTest, EventsMaskTheBackground) {
    PacedOutput output(false);
    tone("/tmp/sonarc/local-tracks/bg.mp3", 440, 60);
    tone("/mnt/data/assets/short.mp3", 660, 3);
    tone("/mnt/data/assets/long.mp3", 660, 30);
    setApplication({{"enable_usb_tracks", "true"}});
    start(output.device());
    const auto running = [&](const std::string& source) {
        return eventually([&] { return sourceLogs(source, "--> RUNNING") > 0; }, 30s);
    };
    ASSERT_TRUE(running("LOCAL_USB")) << log.dump();
    std::this_thread::sleep_for(6s); // the background's fade-in
    const double steady = output.position();

    player->enqueueEvent(root.file("/mnt/data/assets/short.mp3"), 1.0);
    ASSERT_TRUE(running("EVENT")) << log.dump();
    const double event = output.position();
    ASSERT_TRUE(eventually([&] { return sourceLogs("EVENT", "--> CLOSED") == 1; }, 10s));
    const double eventEnd = output.position();
    std::this_thread::sleep_for(6s);
    const double returned = output.position();

    player->enqueueEvent(root.file("/mnt/data/assets/long.mp3"), 1.0);
    ASSERT_TRUE(eventually([&] { return sourceLogs("EVENT", "--> RUNNING") == 2; }, 10s)) << log.dump();
    std::this_thread::sleep_for(2s);
    player->flushEvents();
    const double flushed = output.position();
    EXPECT_EQ(log.count("flushing all events from \"local files\"", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_EQ(sourceLogs("EVENT", "--> CLOSED"), 2);
    std::this_thread::sleep_for(6s);
    const double end = output.position();
    output.finish();
    player.reset();
    if (!kTimingHolds) {
        return;
    }
    const auto bg = output.band(440.0);
    const auto ev = output.band(660.0);
    // At half volume: 40 dB below lies the recording's floor.
    const double full = bg.at(steady);
    EXPECT_LT(ev.at(steady), full - 40.0);
    EXPECT_LT(bg.at(event + 1.5), full - 40.0) << "masked";
    EXPECT_NEAR(ev.at(event + 1.5), full, 1.0) << "the event at the same level";
    EXPECT_LT(ev.at(eventEnd + 1.0), full - 40.0);
    EXPECT_NEAR(bg.at(returned), full, 1.0) << "the background back";
    EXPECT_LT(ev.at(flushed + 1.0), full - 40.0) << "flushed";
    EXPECT_NEAR(bg.at(end - 0.5), full, 1.0) << "the background back after the flush";
}

} // namespace
