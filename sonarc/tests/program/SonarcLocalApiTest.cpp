// ctest-labels: threads program
// ctest-timeout: 600
// ctest-long: SonarcLocalApiTest.CurrentChannelFileSurvivesEightKillsDuringSwitches
// The local API of the running program: its answers, a body that trickles
// in while the program stops, and the current channel file across kill -9.
#include "DeviceRoot.h"
#include "SonarcRun.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "JsonUtil.h"

#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the running program over HTTP with curl and a raw socket, and checks status codes,
// bodies, log lines and the channel file on disk. Each test calls start(), which returns once
// /version answers, and then sends requests through curl() or put(). Both go through fixed files
// under the root, /answer and /body, so requests must not overlap and answer() holds the body of
// the latest one. The kill test reuses one root over all its rounds, so the channel file carries
// over from one process to the next.
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const std::string kCurrent = "/api/v1/media-control/channel/current";

/// A root whose list holds A, B and 7, on URLs where nothing listens.
class SonarcLocalApiTest : public ::testing::Test {
protected:
    SonarcLocalApiTest() {
        // The directory has to exist before the list is written into it.
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        root.writeFile("/mnt/data/conf/channel_list.json", R"({"version": 2, "channels": [
            {"id": "A", "name": "Alpha", "mainUrl": "http://127.0.0.1:9/a", "fallbackUrl": ""},
            {"id": "B", "name": "Beta", "mainUrl": "http://127.0.0.1:9/b", "fallbackUrl": "http://127.0.0.1:9/c"},
            {"id": "7", "name": "Seven", "mainUrl": "http://127.0.0.1:9/7", "fallbackUrl": ""}]})");
    }

    /// Starts sonarc and waits until its API answers.
    void start() {
        run = SonarcRun::withFixture(root);
        // The port opens some time after launch, so this polls; a refused connection gives a
        // status other than "200" and is tried again.
        ASSERT_TRUE(eventually([&] { return curl("/version") == "200"; }, 15s * kSlowdown)) << run->describe();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(root.localApiPort()); }
    /// The status code; the body goes to <root>/answer.
    std::string curl(const std::string& path, const std::string& options = "") const {
        // The status code is what curl prints, and so what is returned, since -o diverts the body
        // and -s silences the rest. The limit of 10 s keeps a hanging server from blocking the
        // test.
        return vela::test::runCommand("curl -s -m 10 -o " + root.file("/answer") + " -w '%{http_code}' " + options +
                                      " '" + base() + path + "'");
    }
    std::string put(const std::string& body) const {
        // Passing the body in a file spares quoting the JSON for the command line and leaves room
        // for the 100 KiB case.
        root.writeFile("/body", body);
        return curl(kCurrent, "-X PUT --data-binary @" + root.file("/body"));
    }
    std::string answer() const { return root.readFile("/answer"); }
    std::string currentId() const {
        const Poco::JSON::Object::Ptr file = vela::jsonParse(root.readFile("/mnt/data/conf/current_channel.json"));
        // A file that does not parse to an object or has another version gives "<invalid>", which
        // matches no channel id and so fails the comparisons of the callers.
        if (file.isNull() || file->getValue<int>("version") != 1) {
            return "<invalid>";
        }
        return file->getObject("currentChannel")->getValue<std::string>("id");
    }

    /// kill -9 amid a burst of switches, `rounds` times.
    void killsDuringSwitches(int rounds);

    DeviceRoot root;
    // Declared after root, so it is destroyed first, while the files of the run are still there.
    std::unique_ptr<SonarcRun> run;
};

TEST_F(SonarcLocalApiTest, AnswersItsRoutes) {
    start();
    // The order matters: the last case is the one PUT that succeeds, and the checks after the loop
    // expect its channel. The id 7 is sent as a number and matches the channel "7". The 100 KiB
    // body names a valid id, yet it is refused and must not switch to A.
    static const struct {
        const char* name;
        std::string path;
        std::string options;
        std::string body; // for a PUT
        const char* status;
    } cases[] = {
        {"version", "/version", "", "", "200"},
        {"version with a query", "/version?x=1", "", "", "200"},
        {"trailing slash", "/version/", "", "", "501"},
        {"POST", "/version", "-X POST", "", "501"},
        {"unknown id", kCurrent, "", R"({"id":"Z"})", "404"},
        {"empty body", kCurrent, "", "", "400"},
        {"100 KiB", kCurrent, "", R"({"id":"A","pad":")" + std::string(100 * 1024, 'x') + "\"}", "400"},
        {"numeric id", kCurrent, "", R"({"id":7})", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path decides the method: cases on the current channel are sent as PUT with their
        // body, and their options are not used.
        const bool isPut = c.path == kCurrent;
        EXPECT_EQ(c.status, isPut ? put(c.body) : curl(c.path, c.options));
        // A prefix test, so "/version?x=1" is compared too; "/version/" also has the prefix but is
        // left out by its 501.
        if (c.path.rfind("/version", 0) == 0 && std::string(c.status) == "200") {
            EXPECT_EQ(R"({"apiVersion":1,"application":"6.8.0","system":"6.2.1"})", answer());
        }
    }
    EXPECT_TRUE(run->waitForLog("malformed request. exception was '", 1s)) << run->describe();
    EXPECT_EQ("200", curl(kCurrent));
    const Poco::JSON::Object::Ptr current = vela::jsonParse(answer());
    ASSERT_FALSE(current.isNull()) << answer();
    EXPECT_EQ("Seven", current->getValue<std::string>("name"));
    // The switch must show in the file as well as in the API's answer.
    EXPECT_EQ("7", currentId());
    EXPECT_EQ("200", curl("/api/v1/media-control/channel-list"));
    const Poco::JSON::Object::Ptr list = vela::jsonParse(answer());
    ASSERT_FALSE(list.isNull()) << answer();
    EXPECT_EQ(3u, list->getArray("channels")->size());
    run->process().sendSignal(SIGTERM);
    EXPECT_TRUE(run->waitForExit(30s).exitedWith(0)) << run->describe();
}

// The stop waits for a handler reading a body, which the stop cuts short.
TEST_F(SonarcLocalApiTest, BodyTricklingInDuringStopNeitherCrashesNorHolds) {
    start();
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", root.localApiPort()));
    // Announces 1000 bytes. At one byte per 100 ms the body would take about 100 s, far beyond the
    // 30 s wait for the exit, so it is still incomplete when the stop comes.
    const std::string head = "PUT " + kCurrent + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            try {
                socket.sendBytes(" ", 1);
            } catch (const Poco::Exception&) {
                // Once the server has closed the connection a send may throw. That is an expected
                // end here, and an exception leaving the thread would terminate the test program.
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    // Gives the handler time to start reading, with about five bytes of the body sent.
    std::this_thread::sleep_for(500ms);
    const Clock::time_point signalled = Clock::now();
    run->process().sendSignal(SIGTERM);
    const vela::test::ExitStatus status = run->waitForExit(30s);
    // Taken before the join, so that the sender's last sleep is not counted as stopping time.
    const auto took = Clock::now() - signalled;
    done = true;
    trickle.join();
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    // The stop's own waits; none for the body.
    EXPECT_LT(took, 10s * kSlowdown) << run->describe();
    EXPECT_TRUE(run->waitForLog("malformed request. exception was 'the server is stopping'", 1s)) << run->describe();
}

// However the process dies, the file holds one of the channels whole.
void SonarcLocalApiTest::killsDuringSwitches(int rounds) {
    // The fixed seed gives the same series of delays in each call, so the test of two rounds uses
    // the first two delays of the test of eight.
    std::mt19937 random(20261212);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        start();
        std::atomic<bool> stop{false};
        std::thread burst([&] {
            for (int i = 0; !stop; ++i) {
                // Switches A, B, A, B and so on without a pause, so the file keeps being
                // rewritten. The status is ignored, because requests fail once the process is
                // dead.
                put(i % 2 ? R"({"id":"B"})" : R"({"id":"A"})");
            }
        });
        // Between 200 and 1699 ms, to let the kill fall at different points of a switch.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
        run->process().sendSignal(SIGKILL);
        run->waitForExit(10s);
        stop = true;
        // Joined before the next round, whose start() uses the same answer file.
        burst.join();
        const std::string id = currentId();
        EXPECT_TRUE(id == "A" || id == "B") << id << "\n" << root.readFile("/mnt/data/conf/current_channel.json");
        // Drops the dead run first; assigning the new one in start() would otherwise create it
        // while the old object still exists.
        run.reset();
    }
}

TEST_F(SonarcLocalApiTest, CurrentChannelFileSurvivesKillDuringSwitches) {
    // Two rounds keep this test short; the one below repeats the same check over eight.
    killsDuringSwitches(2);
}

TEST_F(SonarcLocalApiTest, CurrentChannelFileSurvivesEightKillsDuringSwitches) {
    killsDuringSwitches(8);
}

} // namespace
