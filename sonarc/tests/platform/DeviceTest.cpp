// The device's identity, paths and UCI access, on a device root.
#include "platform/Device.h"
#include "platform/MacAddress.h"

#include "DeviceRoot.h"
#include "LogCapture.h"

#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace {

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

// Runs the device against a folder tree that stands in for its file system: a test writes files or
// UCI packages under the root, builds a device with makeDevice, and compares what the getters
// return. What construction depends on must be in place before makeDevice, while values read on
// each call are changed under a living device. The fixture keeps the root and its activation alive
// for the whole test, longer than the device held as a local. Address formatting and the behaviour
// before logging is set up are tested without the fixture, the latter in a child process.
class DeviceTest : public ::testing::Test {
protected:
    // The earlier UseDeviceRoot ends before the next one starts, so two never overlap when a test
    // calls this repeatedly, as the version test does once per case.
    std::unique_ptr<Device> makeDevice(const std::string& netInterface = "lo") {
        use.reset();
        use.emplace(root, netInterface);
        return createDevice();
    }

    DeviceRoot root;
    // Declared after root so that it is destroyed first, while the folder it was built from still
    // exists.
    std::optional<UseDeviceRoot> use;
};

TEST_F(DeviceTest, PathsLieUnderTheRootFolder) {
    const auto device = makeDevice();
    const struct {
        const char* name;
        std::string path;
        const char* devicePath;
    } cases[] = {
        {"data", device->getDataDir(), "/mnt/data"},
        {"log", device->getLogDir(), "/var/log/"},
        {"runtime", device->getRuntimeDir(), "/tmp/sonarc"},
        {"local tracks", device->getLocalTracksDir(), "/tmp/sonarc/local-tracks"},
        {"certificate", device->getClientCertificatePath(), "/mnt/shadow/client-certificate.pem"},
        {"key", device->getClientKeyPath(), "/mnt/shadow/client-certificate.pem"},
    };
    // The comparison is exact, so the log folder must keep its trailing slash and the others must
    // have none. Certificate and key are expected in the same PEM file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.path, root.file(c.devicePath));
    }
    EXPECT_TRUE(std::filesystem::is_directory(device->getRuntimeDir()));
}

TEST_F(DeviceTest, AFileInTheRuntimeFolderPathFailsConstruction) {
    // The folder has to go before a plain file can take its name; the runtime folder /tmp/sonarc
    // then cannot exist below it, and the error leaves the constructor.
    root.remove("/tmp");
    root.writeFile("/tmp", "not a folder\n");
    EXPECT_THROW(makeDevice(), std::filesystem::filesystem_error);
}

TEST_F(DeviceTest, SystemVersionIsTheTrimmedFileContent) {
    const struct {
        std::optional<std::string> content;
        const char* version;
    } cases[] = {
        {"6.2.1\n", "6.2.1"},
        {" \t6.3.0-rc1 \r\n", "6.3.0-rc1"},
        {"", ""},
        {std::nullopt, ""},
    };
    // Each case builds its device after the file is in place, so the result does not depend on
    // whether the version is read at construction or on the call. White space goes from both ends,
    // and a missing file reads like an empty one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(missing)"));
        // Without this the missing-file case would still find the content of the case before it.
        root.remove("/korvel/info/VERSION");
        if (c.content) {
            root.writeFile("/korvel/info/VERSION", *c.content);
        }
        EXPECT_EQ(makeDevice()->getSystemVersion(), c.version);
    }
}

TEST_F(DeviceTest, TemperatureReadsMillidegrees) {
    const struct {
        std::optional<std::string> content;
        double celsius;
    } cases[] = {
        {"45123\n", 45.123}, {"-5250", -5.25}, {"garbage\n", 0.0}, {"", 0.0}, {std::nullopt, 0.0},
    };
    // One device serves all cases, so the file must be read on each call. The number is divided by
    // 1000: -5250 gives -5.25. Text that is no number, an empty file and a missing file all give
    // 0.0.
    const auto device = makeDevice();
    const std::string file = "/sys/devices/virtual/thermal/thermal_zone0/temp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(missing)"));
        root.remove(file);
        if (c.content) {
            root.writeFile(file, *c.content);
        }
        EXPECT_DOUBLE_EQ(device->getTemperature(), c.celsius);
    }
}

TEST_F(DeviceTest, ModelNames) {
    const struct {
        int model;
        const char* name;
    } cases[] = {{1, "KX1"}, {2, "KX2"}, {3, "KX3"}, {0, ""}, {4, ""}};
    const auto device = makeDevice();
    EXPECT_EQ(device->getMachineModelName(), "KX1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The cast admits numbers without a name; 0 and 4 must give an empty string, not an error.
        device->machineModel = static_cast<MachineModel>(c.model);
        EXPECT_EQ(device->getMachineModelName(), c.name);
    }
}

TEST_F(DeviceTest, ClocksStartAtConstruction) {
    const auto device = makeDevice();
    EXPECT_EQ(device->getRunningTime(), 0);
    EXPECT_GT(device->getUptime(), 0);
    EXPECT_TRUE(device->apiKey.empty());
}

// The first six bytes are used. Three bytes ab 01 ff become ab:01:ff:00:00:00 with a warning that
// tells the length, while eight bytes are cut to six silently.
TEST(MacAddressTest, FormatsSixBytesAndPadsShortAddresses) {
    const struct {
        std::vector<unsigned char> bytes;
        const char* text;
        const char* warning;
    } cases[] = {
        {{0x02, 0x1A, 0x3B, 0x4C, 0x5D, 0x6E}, "02:1a:3b:4c:5d:6e", nullptr},
        {{}, "00:00:00:00:00:00", "interface eth0 has a 0-byte hardware address"},
        {{0xAB, 0x01, 0xFF}, "ab:01:ff:00:00:00", "interface eth0 has a 3-byte hardware address"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "01:02:03:04:05:06", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vela::test::LogCapture log;
        EXPECT_EQ(formatMacAddress(c.bytes, "eth0"), c.text);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning, Poco::Message::PRIO_WARNING), 1) << log.dump();
        } else {
            // No expected warning means no record of any priority.
            EXPECT_TRUE(log.records().empty()) << log.dump();
        }
    }
}

TEST_F(DeviceTest, NetworkIdentityOfTheChosenInterface) {
    const auto device = makeDevice("lo");
    EXPECT_EQ(device->getMacAddress(), "00:00:00:00:00:00");
    EXPECT_EQ(device->getMacAddress(), "00:00:00:00:00:00");
    EXPECT_EQ(device->getIpAddress(), "127.0.0.1");
}

// Construction succeeds with an unknown interface; the lookup fails only when an address is asked
// for.
TEST_F(DeviceTest, AnUnknownInterfaceThrows) {
    const auto device = makeDevice("nosuch0");
    EXPECT_THROW(device->getMacAddress(), Poco::Net::InterfaceNotFoundException);
    EXPECT_THROW(device->getIpAddress(), Poco::Net::InterfaceNotFoundException);
}

// The result tells whether the option exists. The caller's string is written only on success, and
// a null pointer asks for existence alone.
TEST_F(DeviceTest, ConfigValuesComeFromTheRootsPackages) {
    const auto device = makeDevice();
    std::string value = "kept";
    EXPECT_FALSE(device->getConfigValue("proxy_config.http.nosuch", &value));
    EXPECT_EQ(value, "kept");
    EXPECT_FALSE(device->getConfigValue("proxy_config.http", &value)) << "a section is no option";
    EXPECT_EQ(value, "kept");
    EXPECT_TRUE(device->getConfigValue("proxy_config.http.enable", &value));
    EXPECT_EQ(value, "false");
    EXPECT_TRUE(device->getConfigValue("proxy_config.http.port", nullptr));
    EXPECT_FALSE(device->getConfigValue("proxy_config.http.nosuch", nullptr));
}

// The same device does all the reads, so a value remembered from an earlier one, even the empty
// first one, would show up here.
TEST_F(DeviceTest, ConfigChangesAreSeenAtOnceAndNothingIsCached) {
    const auto device = makeDevice();
    EXPECT_EQ(device->getPortalUrl(), "");
    ASSERT_TRUE(device->setConfigValue("application.main_config.backend_url", "wss://portal.test/ws", true));
    EXPECT_EQ(device->getPortalUrl(), "wss://portal.test/ws");

    // A change made by another process reaches the next read.
    root.writeUciPackage("application", "config settings 'main_config'\n"
                                        "\toption backend_url 'wss://other.test/ws'\n"
                                        "\toption priority_url 'http://prio.test/live'\n");
    EXPECT_EQ(device->getPortalUrl(), "wss://other.test/ws");
    EXPECT_EQ(device->getPriorityUrl(), "http://prio.test/live");
}

TEST_F(DeviceTest, TheUciSaveFolderIsLeftToTheLibrary) {
    const auto device = makeDevice();
    // Construction must not create the folder; it appears with the first change, with access for
    // its owner only.
    EXPECT_FALSE(root.exists("/tmp/.uci"));
    ASSERT_TRUE(device->setConfigValue("proxy_config.http.host", "proxy.test", true));
    struct stat st {};
    ASSERT_EQ(::stat(root.file("/tmp/.uci").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(root.readFile("/etc/config/proxy_config").find("proxy.test"), std::string::npos);
}

TEST_F(DeviceTest, AMalformedPackageReadsAsAbsent) {
    // The closing quote is missing, so the package cannot be parsed. Callers see a missing option,
    // not an exception.
    root.writeUciPackage("application", "config settings 'main_config'\n\toption backend_url 'wss://unterminated\n");
    const auto device = makeDevice();
    std::string value = "kept";
    EXPECT_FALSE(device->getConfigValue("application.main_config.backend_url", &value));
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(device->getPortalUrl(), "");
}

TEST_F(DeviceTest, ClearedSectionHasNoOptionsLeft) {
    const auto device = makeDevice();
    ASSERT_TRUE(device->clearConfigSection("proxy_config.http", true));
    EXPECT_FALSE(device->getConfigValue("proxy_config.http.enable", nullptr));
    EXPECT_FALSE(device->getConfigValue("proxy_config.http.host", nullptr));
    // A neighbouring section of the same package must survive the clearing.
    EXPECT_TRUE(device->getConfigValue("proxy_config.general.no_proxy", nullptr));
}

// Url and format are filled in even when forwarding is off, and a missing url leaves the caller's
// string as it was while the result can still be true.
TEST_F(DeviceTest, RtpForwardingOnlyForExactlyTrue) {
    const struct {
        std::optional<std::string> enable;
        bool hasUrl;
        bool enabled;
    } cases[] = {
        {"true", true, true},        {"TRUE", true, false}, {"1", true, false},
        {std::nullopt, true, false}, {"true", false, true},
    };
    const auto device = makeDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enable.value_or("(absent)") + (c.hasUrl ? "" : " without url"));
        std::string package = "config forwarder 'rtp_out'\n\toption audio_format 'G722'\n";
        if (c.enable) {
            package += "\toption enable '" + *c.enable + "'\n";
        }
        if (c.hasUrl) {
            package += "\toption url 'rtp://239.1.2.3:5004'\n";
        }
        root.writeUciPackage("sonarc", package);
        std::string url = "unchanged";
        std::string format = "unchanged";
        EXPECT_EQ(device->getRtpOutConfig(url, format), c.enabled);
        EXPECT_EQ(url, c.hasUrl ? "rtp://239.1.2.3:5004" : "unchanged");
        EXPECT_EQ(format, "G722");
    }
}

// A logger taken before main sets up its root logger makes that set-up fail;
// until then the device writes its messages to standard error.
TEST(DeviceBeforeLoggingTest, TakesNoLoggerAndWritesToStandardError) {
    // This style runs the test binary anew for the child, so loggers taken by earlier tests do not
    // exist there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceRoot root;
    ::unlink(root.file("/sys/class/leds/korvel:led2:red/brightness").c_str());
    // Each write to /dev/full fails with "No space left on device", which forces the device to
    // report an error.
    ASSERT_EQ(::symlink("/dev/full", root.file("/sys/class/leds/korvel:led2:red/brightness").c_str()), 0);
    // The child exits with 0 only if no root logger exists after the device was used; the pattern
    // is matched against its standard error.
    EXPECT_EXIT(
        {
            UseDeviceRoot use(root);
            auto device = createDevice();
            device->machineModel = KX2;
            device->setStatusLed(true, false);
            device->getConfigValue("application.main_config.backend_url", nullptr);
            std::exit(Poco::Logger::has(Poco::Logger::ROOT).isNull() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "exception writing '0' into '.*korvel:led2:red/brightness': msg='No space left on device'");
}

} // namespace
