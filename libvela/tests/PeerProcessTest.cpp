#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <signal.h>

using vela::test::PeerProcess;

namespace {

std::vector<std::string> httpServer(const vela::test::TestDirectory& dir, std::uint16_t port)
{
    return {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
            std::to_string(port)};
}

TEST(PeerProcessTest, StartsListensAndStops)
{
    vela::test::TestDirectory dir;
    auto peer = PeerProcess::start(dir.file("peer.log"), 1,
                                   [&](const std::vector<std::uint16_t>& ports) { return httpServer(dir, ports[0]); });
    const pid_t pid = peer->pid();
    EXPECT_EQ(0, ::kill(pid, 0));
    peer->stop();
    EXPECT_NE(0, ::kill(pid, 0)); // reaped, not a zombie
}

TEST(PeerProcessTest, PortTakenByAnotherProcessIsRetriedWithNewPorts)
{
    vela::test::TestDirectory dir;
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

TEST(PeerProcessTest, PeerThatNeverComesUpShowsItsLog)
{
    vela::test::TestDirectory dir;
    int attempts = 0;
    try {
        PeerProcess::start(dir.file("peer.log"), 1, [&](const std::vector<std::uint16_t>&) {
            ++attempts;
            return std::vector<std::string>{"/usr/bin/python3", "-c", "import sys; sys.exit('no luck here')"};
        });
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no luck here")) << e.what();
    }
    EXPECT_EQ(3, attempts);
}

} // namespace
