// ctest-labels: e2e
// ctest-timeout: 240
// The local API of a running sonarc while other programs on the device hold
// connections open without finishing a request.
#include "DeviceRoot.h"
#include "SonarcRun.h"

#include "Eventually.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const char* const kChannel = R"({"id":"A","name":"A","mainUrl":"http://127.0.0.1:9/a","fallbackUrl":""})";

struct Answer {
    int status = 0;
    Clock::duration took{};
};

/// One request on a connection of its own; status 0 when none came within 10 s.
Answer call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
    const Clock::time_point start = Clock::now();
    Answer answer;
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        if (!body.empty()) {
            request.setContentLength(static_cast<std::streamsize>(body.size()));
        }
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        answer.status = response.getStatus();
    } catch (const Poco::Exception&) {
    }
    answer.took = Clock::now() - start;
    return answer;
}

/// Whether the server has closed the connection: end of stream, after
/// whatever it answered.
bool closedByServer(Poco::Net::StreamSocket& socket) {
    char buffer[1024];
    try {
        while (socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) {
            if (socket.receiveBytes(buffer, sizeof buffer) <= 0) {
                return true;
            }
        }
    } catch (const Poco::Exception&) {
        return true; // Reset.
    }
    return false;
}

// Fifty silent connections and fifty that stopped in the middle of their
// request line neither lock the others out nor stay open for long.
TEST(LocalApiIdleClientsTest, IdleConnectionsNeitherBlockOthersNorStay) {
    DeviceRoot root;
    root.writeFile("/mnt/data/conf/channel_list.json", std::string(R"({"version":1,"channels":[)") + kChannel + "]}");
    root.writeFile("/mnt/data/conf/current_channel.json",
                   std::string(R"({"version":1,"currentChannel":)") + kChannel + "}");
    auto run = SonarcRun::withFixture(root);
    const std::uint16_t port = root.localApiPort();
    ASSERT_TRUE(vela::test::eventually([&] { return call(port, "GET", "/version").status == 200; }, 15s * kSlowdown))
        << run->describe();

    std::vector<Poco::Net::StreamSocket> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(Poco::Net::SocketAddress("127.0.0.1", port));
        if (i % 2 == 1) {
            const std::string halfLine = "GET /vers";
            idle.back().sendBytes(halfLine.data(), static_cast<int>(halfLine.size()));
        }
    }
    const Clock::time_point opened = Clock::now();

    const Answer version = call(port, "GET", "/version");
    EXPECT_EQ(200, version.status);
    EXPECT_LT(version.took, 6s * kSlowdown);
    const Answer put = call(port, "PUT", "/api/v1/media-control/channel/current", R"({"id":"A"})");
    EXPECT_EQ(200, put.status);
    EXPECT_LT(put.took, 6s * kSlowdown);

    // The server gives a request 5 s; a loaded machine adds to that.
    const auto closedWithin = 8s * kSlowdown;
    std::size_t open = idle.size();
    while (open > 0 && Clock::now() < opened + closedWithin) {
        std::this_thread::sleep_for(100ms);
        open = 0;
        for (Poco::Net::StreamSocket& socket : idle) {
            open += closedByServer(socket) ? 0 : 1;
        }
    }
    EXPECT_EQ(0u, open) << "connections still open 8 s after they were made";
    RecordProperty(
        "idle_closed_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count()));

    run->process().sendSignal(SIGTERM);
    EXPECT_TRUE(run->waitForExit(30s * kSlowdown).exitedWith(0)) << run->describe();
}

} // namespace
