// The device's LEDs, GPIO outputs, clock and system commands, on a device root
// whose call log records each effect.
#include "platform/Device.h"

#include "DeviceRoot.h"
#include "LogCapture.h"

#include "Exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace {

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;
using Lines = std::vector<std::string>;

// These are beginnings of call log lines; a test appends the value written, so RED1 + "255" is one
// complete entry.
const std::string RED1 = "write /sys/class/leds/korvel:led1:red/brightness ";
const std::string TRIGGER1 = "write /sys/class/leds/korvel:led1:green/trigger ";
const std::string GREEN1 = "write /sys/class/leds/korvel:led1:green/brightness ";
const std::string RED2 = "write /sys/class/leds/korvel:led2:red/brightness ";
const std::string TRIGGER2 = "write /sys/class/leds/korvel:led2:green/trigger ";
const std::string GREEN2 = "write /sys/class/leds/korvel:led2:green/brightness ";

// The device is created while `use` is in force, so its paths lead into root, whose calls() the
// tests compare.
class DeviceCommandsTest : public ::testing::Test {
protected:
    DeviceRoot root;
    UseDeviceRoot use{root};
    std::unique_ptr<Device> device = createDevice();
};

TEST_F(DeviceCommandsTest, StatusLedWritesPerModel) {
    struct State {
        bool ok;
        bool connected;
    };
    // The three states differ in their own writes: startUp sets the green trigger to "timer",
    // shutDown sets red to 255 and green to 0, and portalAlive sets the trigger to "default-on".
    const State startUp{true, false}, shutDown{false, false}, portalAlive{true, true};
    // The first call on a device writes red 0 and trigger "timer" before the writes of its state.
    // With model 1, shutDown alone thus gives red 0, "timer", red 255, green 0. Models 2 and 3 use
    // the second LED and also write red 0 again with the startUp state, as model 2 does with
    // portalAlive; model 1 leaves that out. Models 0 and 4 write nothing.
    const struct {
        int model;
        std::vector<State> calls;
        Lines written;
    } cases[] = {
        {1, {startUp}, {RED1 + "0", TRIGGER1 + "timer", TRIGGER1 + "timer"}},
        {2, {startUp}, {RED2 + "0", TRIGGER2 + "timer", RED2 + "0", TRIGGER2 + "timer"}},
        {3, {startUp}, {RED2 + "0", TRIGGER2 + "timer", RED2 + "0", TRIGGER2 + "timer"}},
        {1,
         {startUp, shutDown, portalAlive},
         {RED1 + "0", TRIGGER1 + "timer", TRIGGER1 + "timer", RED1 + "255", GREEN1 + "0", TRIGGER1 + "default-on"}},
        {2,
         {startUp, shutDown, portalAlive},
         {RED2 + "0", TRIGGER2 + "timer", RED2 + "0", TRIGGER2 + "timer", RED2 + "255", GREEN2 + "0", RED2 + "0",
          TRIGGER2 + "default-on"}},
        {1, {shutDown}, {RED1 + "0", TRIGGER1 + "timer", RED1 + "255", GREEN1 + "0"}},
        {0, {startUp, shutDown, portalAlive}, {}},
        {4, {startUp, shutDown}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("model " + std::to_string(c.model) + ", " + std::to_string(c.calls.size()) + " calls");
        // The opening writes happen once per device object, so each row needs a new one. The log
        // is cleared after its creation, so that only the LED calls are compared.
        auto fresh = createDevice();
        fresh->machineModel = static_cast<MachineModel>(c.model);
        root.clearCalls();
        for (const State& state : c.calls) {
            fresh->setStatusLed(state.ok, state.connected);
        }
        EXPECT_EQ(root.calls(), c.written);
    }
}

TEST_F(DeviceCommandsTest, GpioOutputsPerModel) {
    const std::string first = "write /sys/class/gpio/gpio17/value ";
    const std::string second = "write /sys/class/gpio/gpio14/value ";
    // Model 1 drives one output, model 2 both with the same value, first gpio17 and then gpio14.
    // Models 3 and 0 drive none.
    const struct {
        int model;
        bool on;
        Lines written;
    } cases[] = {
        {1, true, {first + "1"}},
        {1, false, {first + "0"}},
        {2, true, {first + "1", second + "1"}},
        {2, false, {first + "0", second + "0"}},
        {3, true, {}},
        {0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("model " + std::to_string(c.model) + (c.on ? " on" : " off"));
        device->machineModel = static_cast<MachineModel>(c.model);
        root.clearCalls();
        device->setGpioOutputs(c.on);
        EXPECT_EQ(root.calls(), c.written);
    }
}

TEST_F(DeviceCommandsTest, WritesNeitherCreateNorTruncate) {
    device->machineModel = KX2;
    // With the trigger file gone, its writes must fail without creating it, and the writes that
    // follow must still be made.
    root.remove("/sys/class/leds/korvel:led2:green/trigger");
    device->setStatusLed(false, false);
    device->setStatusLed(true, true);
    EXPECT_FALSE(root.exists("/sys/class/leds/korvel:led2:green/trigger"));
    // Red receives "0", "255" and "0" in turn. Each write starts at the beginning and leaves the
    // rest of the file, so the last one turns "255" into "055".
    EXPECT_EQ(root.readFile("/sys/class/leds/korvel:led2:red/brightness"), "055");
    // The two trigger writes, one from the opening and one from the second call, are absent: a
    // write that fails is not recorded.
    EXPECT_EQ(root.calls(), (Lines{RED2 + "0", RED2 + "255", GREEN2 + "0", RED2 + "0"}));
}

TEST_F(DeviceCommandsTest, AFailedWriteIsLoggedAndNotRecorded) {
    const std::string value = "/sys/class/gpio/gpio17/value";
    root.remove(value);
    // /dev/full can be opened for writing, but each write to it fails with "No space left on
    // device". This reaches the error after a successful open, unlike a missing file.
    ASSERT_EQ(::symlink("/dev/full", root.file(value).c_str()), 0);
    vela::test::LogCapture log;
    device->setGpioOutputs(true);
    EXPECT_EQ(log.count("exception writing '1' into '" + root.file(value) + "': msg='No space left on device'",
                        Poco::Message::PRIO_ERROR),
              1)
        << log.dump();
    EXPECT_EQ(log.texts("device").size(), 1u);
    EXPECT_TRUE(root.calls().empty());
}

TEST_F(DeviceCommandsTest, ClockIsRecordedInWholeSeconds) {
    // Milliseconds are cut off, not rounded: 1700000000999 / 1000 gives 1700000000, and 999 gives
    // 0.
    const struct {
        std::uint64_t ms;
        const char* line;
    } cases[] = {
        {1700000000999, "clock 1700000000"},
        {1700000000000, "clock 1700000000"},
        {999, "clock 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        root.clearCalls();
        EXPECT_TRUE(device->setSystemTime(c.ms));
        EXPECT_EQ(root.calls(), Lines{c.line});
    }
}

TEST_F(DeviceCommandsTest, ServiceScriptsGetTheirArgumentsAsIs) {
    // Exits with status 3, so a check of the exit status would show up as a log record below.
    root.installStandIn("/etc/init.d/lighttpd", 3);
    root.installStandIn("/etc/init.d/timezone-handler");
    vela::test::LogCapture log;
    device->restartWebServer("start");
    // The space, the semicolon and the quotes have to arrive as one argument. If a shell took
    // part, it would run the touch and create /shell-ran.
    device->restartWebServer("st op; touch '" + root.file("/shell-ran") + "'");
    device->restartTimezoneHandler();
    // runs() holds what the scripts received, with each argument in brackets, while calls() holds
    // what the device recorded.
    EXPECT_EQ(root.runs(), (Lines{
                               "/etc/init.d/lighttpd [start]",
                               "/etc/init.d/lighttpd [st op; touch '" + root.file("/shell-ran") + "']",
                               "/etc/init.d/timezone-handler [restart]",
                           }));
    EXPECT_FALSE(root.exists("/shell-ran"));
    EXPECT_EQ(root.calls().at(0), "exec /etc/init.d/lighttpd start");
    EXPECT_EQ(root.calls().at(2), "exec /etc/init.d/timezone-handler restart");
    EXPECT_TRUE(log.records().empty()) << "exit statuses are not looked at\n" << log.dump();
}

TEST_F(DeviceCommandsTest, MissingServiceScriptsAreLogged) {
    root.remove("/etc/init.d/lighttpd");
    root.remove("/etc/init.d/timezone-handler");
    vela::test::LogCapture log;
    // Neither call may throw when its script is missing; the error goes to the log only.
    device->restartWebServer("stop");
    device->restartTimezoneHandler();
    EXPECT_EQ(log.count("exception restarting webui. msg='cannot start '" + root.file("/etc/init.d/lighttpd") +
                            "': No such file or directory'",
                        Poco::Message::PRIO_ERROR),
              1)
        << log.dump();
    EXPECT_EQ(log.count("exception restarting tz handler. msg='cannot start '", Poco::Message::PRIO_ERROR), 1)
        << log.dump();
}

TEST_F(DeviceCommandsTest, WifiStatusIsAlwaysAnObject) {
    using Output = DeviceRoot::WifiOutput;
    const std::string failure = "exception fetchingwifi status. msg='";
    // Whatever the tool does, the caller gets an object, empty when there is no usable output.
    // Valid JSON counts even with exit status 2, and output that is not JSON gives an empty object
    // without a log entry.
    const struct {
        const char* name;
        std::optional<Output> output;
        int exitStatus;
        bool parsed;
        std::string logged;
    } cases[] = {
        {"json", Output::JSON, 0, true, ""},
        {"json, failing", Output::JSON, 2, true, ""},
        {"garbage", Output::GARBAGE, 0, false, ""},
        {"100 KiB", Output::HUGE, 0, false, failure + "output too large'"},
        {"hanging", Output::SLEEP, 0, false, failure + "timeout'"},
        {"not installed", std::nullopt, 0, false,
         failure + "cannot start 'korvel-wifi-status': No such file or directory'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the tool of the row before, so that the row without an output finds none.
        root.remove("/usr/bin/korvel-wifi-status");
        if (c.output) {
            root.installWifiTool(*c.output, c.exitStatus);
        }
        vela::test::LogCapture log;
        root.clearCalls();
        const auto start = std::chrono::steady_clock::now();
        const auto status = device->getWifiStatus("wlan0");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // A hanging tool is killed 5 s after its start.
        if (c.output == Output::SLEEP) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
            EXPECT_LE(elapsed, std::chrono::milliseconds(5500));
        } else {
            // Output that is too large must also end the call early, not after the 5 s time-out.
            EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
        }
        ASSERT_FALSE(status.isNull());
        if (c.parsed) {
            EXPECT_EQ(status->getValue<std::string>("interface"), "wlan0");
            EXPECT_EQ(status->getValue<int>("signal"), -52);
        } else {
            EXPECT_EQ(status->size(), 0u);
        }
        // The entry is there even when the tool is not installed, so it records the attempt and
        // not a successful start.
        EXPECT_EQ(root.calls(), Lines{"exec korvel-wifi-status --json wlan0"});
        if (c.logged.empty()) {
            EXPECT_TRUE(log.records().empty()) << log.dump();
        } else {
            EXPECT_EQ(log.count(c.logged, Poco::Message::PRIO_ERROR), 1) << log.dump();
        }
    }
}

TEST_F(DeviceCommandsTest, WifiOutputUpTo64KiBIsRead) {
    // The limit applies to the raw output, line feed included. With 65537 bytes the JSON text
    // itself is 65536 long and is still refused.
    const struct {
        std::size_t bytes;
        bool parsed;
    } cases[] = {{65536, true}, {65537, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // {"p":"xxx...xxx"} plus a line feed: 9 bytes around the padding.
        root.writeFile("/usr/sbin/korvel-wifi-status",
                       "#!/bin/sh\nprintf '{\"p\":\"'; head -c " + std::to_string(c.bytes - 9) +
                           " /dev/zero | tr '\\000' x; printf '\"}\\n'\n",
                       0755);
        // The accepted object has the single key "p"; a refused output gives an empty object.
        EXPECT_EQ(device->getWifiStatus("wlan0")->size(), c.parsed ? 1u : 0u);
    }
}

TEST_F(DeviceCommandsTest, BareProgramsAreFoundOnlyUnderTheRoot) {
    // A tool on the host's search path must never run in place of the root's.
    DeviceRoot host;
    // This copy leaves the file /ran behind when it is run, which shows whether the search has
    // left the root.
    host.writeFile("/bin/korvel-wifi-status", "#!/bin/sh\ntouch '" + host.file("/ran") + "'\necho '{}'\n", 0755);
    const char* oldPath = std::getenv("PATH");
    // Copied into a string because the pointer from getenv() may become invalid with the next
    // setenv(). PATH belongs to the whole process, so it is put back for the tests that follow.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (host.file("/bin") + ":" + savedPath).c_str(), 1);
    device->getWifiStatus("wlan0");
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_FALSE(host.exists("/ran"));

    // The first of the root's program folders that has it wins.
    root.installWifiTool(DeviceRoot::WifiOutput::JSON);
    root.writeFile("/bin/korvel-wifi-status", "#!/bin/sh\necho '{\"from\":\"bin\"}'\n", 0755);
    // The copy in /bin has one key, so a size of 3 shows that the installed tool was run instead.
    EXPECT_EQ(device->getWifiStatus("wlan0")->size(), 3u);
    root.writeFile("/usr/sbin/korvel-wifi-status", "#!/bin/sh\necho '{\"from\":\"usr/sbin\"}'\n", 0755);
    // The copy in /usr/sbin now wins over both others, so this folder is searched first.
    EXPECT_EQ(device->getWifiStatus("wlan0")->getValue<std::string>("from"), "usr/sbin");
}

TEST_F(DeviceCommandsTest, DiagnosticsNeverReturnAStaleArchive) {
    const std::string archive = "/lastlogs.tar.gz";
    // An archive decides the result, not the exit status: status 3 with an archive returns it and
    // logs a warning, while status 0 without one throws.
    const struct {
        const char* name;
        bool stale;
        bool makesArchive;
        int exitStatus;
        bool returned;
        const char* warning;
    } cases[] = {
        {"fresh over stale", true, true, 0, true, nullptr},
        {"none over stale", true, false, 0, false, nullptr},
        {"fresh, failing", false, true, 3, true, "diagnostics script ended with status 3"},
        {"none, failing", false, false, 1, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.remove(archive);
        if (c.stale) {
            root.writeFile(archive, "stale archive\n");
        }
        root.installDiagnostics(c.makesArchive, c.exitStatus);
        vela::test::LogCapture log;
        if (c.returned) {
            EXPECT_EQ(device->collectDiagnostics(), root.file(archive));
            // The text tells the new archive from the stale one, which has the same path.
            EXPECT_EQ(root.readFile(archive), "fresh archive\n");
        } else {
            try {
                device->collectDiagnostics();
                ADD_FAILURE() << "no exception";
            } catch (const vela::InputOutputException& e) {
                EXPECT_STREQ(e.what(), "diagnostics archive was not created");
            }
            // The stale archive must be gone after the failure too, so it cannot be taken for a
            // new one.
            EXPECT_FALSE(root.exists(archive));
        }
        // A failing script is warned about only when there is an archive to return. Without one
        // the exception is the sole report, so the row with status 1 expects no warning.
        EXPECT_EQ(log.count("diagnostics script ended with status", Poco::Message::PRIO_WARNING), c.warning ? 1 : 0)
            << log.dump();
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.dump();
        }
    }
    EXPECT_EQ(root.runs().size(), 4u);
}

TEST_F(DeviceCommandsTest, DiagnosticsThrowWhenTheScriptCannotStart) {
    root.writeFile("/lastlogs.tar.gz", "stale archive\n");
    EXPECT_THROW(device->collectDiagnostics(), vela::InputOutputException);
    // The stale archive is gone although the script never ran, so it is removed whether or not the
    // start succeeds.
    EXPECT_FALSE(root.exists("/lastlogs.tar.gz"));
    EXPECT_EQ(root.calls(), Lines{"exec /usr/local/sbin/collect-diagnostics.sh"});
}

} // namespace
