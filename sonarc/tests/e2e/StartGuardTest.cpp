// ctest-labels: e2e
// ctest-timeout: 240
// What start-up refuses before it touches the device: a properties path that
// names no readable file, and a device root another sonarc already runs on.
#include "DeviceRoot.h"
#include "SonarcRun.h"

#include "Eventually.h"
#include "PeerProcess.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
// An exit or a first pass comes when the program acts: a bound that holds on
// a machine ten times slower than an idle one.
const auto kActs = 30s * kSlowdown;

std::string complaintFor(const std::string& path) {
    return "Something is wrong in the configuration file!\n"
           "Configuration file is: " +
           path +
           "\n"
           "Please check/fix your file and try again.\n"
           "Have a nice day!\n";
}

/// The status of a GET of /version on the local API; 0 when none came.
int versionStatus(std::uint16_t port) {
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(3, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/version", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        return response.getStatus();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t found = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++found;
    }
    return found;
}

/// The calls that write to the device. A running instance also runs its
/// periodic queries (the Wi-Fi status) at any moment.
std::vector<std::string> writesOf(const std::vector<std::string>& calls) {
    std::vector<std::string> writes;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(writes),
                 [](const std::string& call) { return call.rfind("write ", 0) == 0; });
    return writes;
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
        const vela::test::ExitStatus status = run.waitForExit(kActs);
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

// A second sonarc on a running device's root ends before it writes anything
// or listens; the lock goes with its holder, even when it is killed.
TEST(StartGuardTest, SecondInstanceOnTheSameRootIsRefused) {
    DeviceRoot root;
    auto first = SonarcRun::withFixture(root);
    ASSERT_TRUE(vela::test::eventually([&] { return versionStatus(root.localApiPort()) == 200; }, 15s * kSlowdown))
        << first->describe();
    // The first one-second pass, after the local API, drives the GPIO outputs.
    ASSERT_TRUE(vela::test::eventually([&] { return root.exists("/tmp/sonarc/logging_names.txt"); }, kActs))
        << first->describe();
    const std::vector<std::string> calls = root.calls();
    // The runs of one root share their output files.
    const std::size_t firstErrors = first->standardError().size();

    SonarcRun second(root, {"--machine=kx1", "-c" + root.propertiesFile()});
    const vela::test::ExitStatus refused = second.waitForExit(kActs);
    EXPECT_TRUE(refused.exitedWith(1)) << refused.describe() << "\n" << second.describe();
    EXPECT_EQ("another sonarc is running on this device\n", second.standardError().substr(firstErrors));
    EXPECT_EQ(writesOf(calls), writesOf(root.calls()));
    EXPECT_EQ(1u, count(first->log(), "sonarc starting")) << first->log();
    EXPECT_EQ(200, versionStatus(root.localApiPort()));

    // No stale lock: the next start after a kill goes ahead at once.
    first->process().sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitForExit(10s).ended);
    const Clock::time_point restarted = Clock::now();
    const std::size_t earlierErrors = second.standardError().size();
    SonarcRun third(root, {"--machine=kx1", "-c" + root.propertiesFile()});
    EXPECT_TRUE(vela::test::eventually([&] { return versionStatus(root.localApiPort()) == 200; }, 15s * kSlowdown))
        << third.describe();
    RecordProperty(
        "restart_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()));
    EXPECT_EQ(std::string::npos, third.standardError().find("another sonarc", earlierErrors)) << third.describe();
    third.process().sendSignal(SIGTERM);
    EXPECT_TRUE(third.waitForExit(10s * kSlowdown).exitedWith(0)) << third.describe();
}

// A listener that got the local API's port first is not shared: start-up
// ends with status 1 instead of serving half the connections.
TEST(StartGuardTest, ForeignListenerOnTheApiPortEndsStartUp) {
    DeviceRoot root;
    // Bound with address and port reuse, as a careless neighbour would.
    Poco::Net::ServerSocket foreign(Poco::Net::SocketAddress("127.0.0.1", root.localApiPort()), 8);
    auto run = SonarcRun::withFixture(root);
    const vela::test::ExitStatus status = run->waitForExit(15s * kSlowdown);
    if (!status.ended) {
        run->process().sendSignal(SIGKILL);
    }
    EXPECT_TRUE(status.exitedWith(1)) << status.describe() << "\n" << run->describe();
    EXPECT_NE(std::string::npos, run->standardError().find("start-up failed: ")) << run->describe();
    EXPECT_FALSE(foreign.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));
}

} // namespace
