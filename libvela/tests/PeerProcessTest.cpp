// ctest-batch
#include "Eventually.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <signal.h>

using vela::test::PeerProcess;

namespace {

// Gives the argument vector for a server bound to the loopback address on the given port. The
// directory it serves is also the one that holds the peer's log.
std::vector<std::string> httpServer(const vela::test::TestDirectory& dir, std::uint16_t port) {
    return {"/usr/bin/python3", "-m",          "http.server", "--bind",
            "127.0.0.1",        "--directory", dir.path(),    std::to_string(port)};
}

TEST(PeerProcessTest, StartsListensAndStops) {
    vela::test::TestDirectory dir;
    // The callback turns the chosen ports into a command line. It runs again on each attempt, so
    // it must use the ports it is handed and not remember earlier ones.
    auto peer = PeerProcess::start(dir.file("peer.log"), 1,
                                   [&](const std::vector<std::uint16_t>& ports) { return httpServer(dir, ports[0]); });
    const pid_t pid = peer->pid();
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, so the same call failing after stop shows that the child was reaped.
    EXPECT_EQ(0, ::kill(pid, 0));
    peer->stop();
    EXPECT_NE(0, ::kill(pid, 0)); // reaped, not a zombie
}

TEST(PeerProcessTest, PortTakenByAnotherProcessIsRetriedWithNewPorts) {
    vela::test::TestDirectory dir;
    // Declared outside the callback so the socket keeps the first port occupied during the second
    // attempt and until the comparison at the end.
    std::unique_ptr<Poco::Net::ServerSocket> thief;
    int attempts = 0;
    auto peer = PeerProcess::start(dir.file("peer.log"), 1, [&](const std::vector<std::uint16_t>& ports) {
        if (++attempts == 1) {
            // Someone else listens there now: the port is open, but not ours.
            thief = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", ports[0]));
        }
        return httpServer(dir, ports[0]);
    });
    EXPECT_EQ(2, attempts);
    EXPECT_NE(thief->address().port(), peer->port());
}

TEST(PeerProcessTest, PeerThatNeverComesUpShowsItsLog) {
    vela::test::TestDirectory dir;
    int attempts = 0;
    try {
        PeerProcess::start(dir.file("peer.log"), 1, [&](const std::vector<std::uint16_t>&) {
            ++attempts;
            // sys.exit with a string prints it to stderr and ends with a failure status, so the
            // text can reach the exception only through the captured log.
            return std::vector<std::string>{"/usr/bin/python3", "-c", "import sys; sys.exit('no luck here')"};
        });
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no luck here")) << e.what();
    }
    // The callback runs once per attempt, so start gives up after three.
    EXPECT_EQ(3, attempts);
}

TEST(PeerProcessTest, LaunchedProgramKeepsItsStreamsApartAndTellsHowItEnded) {
    // Core dumps stay off (ulimit) so a crashing child leaves nothing behind.
    static const struct {
        const char* script;
        int signalToSend;
        const char* expected;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 0, "exit 3"},
        {"echo out; echo err >&2; exec sleep 30", SIGTERM, "signal 15"},
        {"echo out; echo err >&2; ulimit -c 0; kill -SEGV $$", 0, "signal 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        vela::test::TestDirectory dir;
        auto child = PeerProcess::launch({"/bin/sh", "-c", c.script}, dir.file("out"), dir.file("err"));
        if (c.signalToSend != 0) {
            // "err" is written after "out", so seeing it means both streams are complete. A signal
            // sent earlier could kill the shell before it has printed.
            ASSERT_TRUE(
                vela::test::eventually([&] { return child->standardError() == "err\n"; }, std::chrono::seconds(5)));
            child->sendSignal(c.signalToSend);
        }
        const vela::test::ExitStatus status = child->waitForExit(std::chrono::seconds(5));
        EXPECT_EQ(c.expected, status.describe());
        EXPECT_EQ("out\n", child->standardOutput());
        EXPECT_EQ("err\n", child->standardError());
        // The child has already been reaped here, so a wait of zero length must return the
        // remembered status.
        EXPECT_EQ(c.expected, child->waitForExit(std::chrono::milliseconds(0)).describe());
    }
}

// Running out of time leaves the child alive: the status says "still running", and it takes the
// later stop to end the sleep with signal 15.
TEST(PeerProcessTest, WaitForExitGivesUpOnARunningChild) {
    vela::test::TestDirectory dir;
    auto child = PeerProcess::launch({"/bin/sleep", "30"}, dir.file("out"), dir.file("err"));
    const auto started = std::chrono::steady_clock::now();
    const vela::test::ExitStatus status = child->waitForExit(std::chrono::milliseconds(200));
    EXPECT_FALSE(status.ended);
    EXPECT_EQ("still running", status.describe());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    child->stop();
    EXPECT_EQ("signal 15", child->waitForExit(std::chrono::milliseconds(0)).describe());
}

} // namespace
