// ctest-labels: e2e
// ctest-timeout: 240
// What start-up refuses before it touches the device: a properties path that
// names no readable file, and a device root another sonarc already runs on.
#include "DeviceRoot.h"
#include "SonarcRun.h"

#include "Eventually.h"
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;

std::string complaintFor(const std::string& path) {
    return "Something is wrong in the configuration file!\n"
           "Configuration file is: " +
           path +
           "\n"
           "Please check/fix your file and try again.\n"
           "Have a nice day!\n";
}

// Every path that holds no usable properties ends start-up with the same
// complaint and status 1 at once: no spinning on a directory, no waiting for
// a FIFO's writer, no endless read of a device.
TEST(StartGuardTest, PropertiesPathThatIsNoReadableFileEndsStartUp) {
    enum Kind { MISSING, TEXT, DIRECTORY, FIFO, DEVICE };
    static const struct {
        const char* name;
        Kind kind;
        const char* content;
    } cases[] = {
        {"missing", MISSING, ""},
        {"empty", TEXT, ""},
        {"garbage", TEXT, "\x01\x02\xff=\n\\\n==="},
        {"incomplete", TEXT, "alsa_out.name = null\n"},
        {"directory", DIRECTORY, ""},
        {"fifo", FIFO, ""},
        {"device", DEVICE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRoot root;
        std::string path = root.file("/etc/probe.properties");
        switch (c.kind) {
        case MISSING:
            break;
        case TEXT:
            root.writeFile("/etc/probe.properties", c.content);
            break;
        case DIRECTORY:
            std::filesystem::create_directories(path);
            break;
        case FIFO:
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644));
            break;
        case DEVICE:
            path = "/dev/zero";
            break;
        }
        SonarcRun run(root, {"--machine=kx1", "-c" + path});
        const vela::test::ExitStatus status = run.waitForExit(5s * kSlowdown);
        if (!status.ended) {
            run.process().sendSignal(SIGKILL);
        }
        EXPECT_TRUE(status.exitedWith(1)) << status.describe() << "\n" << run.describe();
        const std::string errors = run.standardError();
        EXPECT_EQ(0u, errors.find("loading configuration from '" + path +
                                  "' ...\n"
                                  "exception processing config file what='"))
            << errors;
        EXPECT_NE(std::string::npos, errors.find("'\n" + complaintFor(path))) << errors;
        EXPECT_FALSE(root.exists("/var/log/sonarc.log"));
    }
}

} // namespace
