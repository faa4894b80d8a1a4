// ctest-labels: program
// ctest-timeout: 300
// The program's HTTP API against the running program on paced devices:
// silence at start, refused requests that change nothing, other routes.
#include "LoopPeer.h"

#include "Eventually.h"
#include "TestDirectory.h"

#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

namespace vela::test {
namespace {

using namespace std::chrono_literals;

class AudioLoopApi : public ::testing::Test {
protected:
    void SetUp() override {
        rig.addPacedDevice("play", {{"outfile", rig.dir().file("play.raw")}, {"stats", rig.dir().file("play.stats")}});
        rig.addPacedDevice("cap", {{"source", "sine"}});
        loop = startLoop(rig, "play");
    }

    /// The loop again with 170 ms of device buffer: the default 4 ms, and 43 ms
    /// too, underran on a machine busy on every core, and would judge the
    /// machine (each underrun starts the loop's settling again).
    static constexpr int kLongBufferFrames = 8192;
    void restartWithLongBuffer() {
        loop.reset();
        loop = startLoop(rig, "play", {"--buffer-size", std::to_string(kLongBufferFrames), "--period-size", "1024"});
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpCall(loop->port(), method, path, body);
    }

    AlsaTestRig rig;
    std::unique_ptr<PeerProcess> loop;
};

TEST_F(AudioLoopApi, StartsSilentAndPlaysSilenceAtTheDeviceRate) {
    EXPECT_EQ(call("GET", "/api/v1/stats").body, "{\"mode\":\"SILENT\"}");
    restartWithLongBuffer();
    const auto size = [&] {
        struct stat st {};
        return ::stat(rig.dir().file("play.raw").c_str(), &st) == 0 ? st.st_size : 0;
    };
    // The device's underruns so far, by its own last report (one every 100 ms).
    const auto underruns = [&] {
        const std::string stats = readTextFile(rig.dir().file("play.stats"));
        const auto at = stats.rfind("xruns=");
        return at == std::string::npos ? 0LL : std::stoll(stats.substr(at + 6));
    };
    // Measured from the first frames played on: how long a loaded machine
    // takes to start the program is no part of the pace.
    ASSERT_TRUE(eventually([&] { return size() > 0; }, 30s));
    // A window in which a loaded machine held the loop off past its buffer
    // (the device underran: it played what nobody wrote) says nothing of the
    // pace: the first of at most five windows without one is judged.
    bool judged = false;
    for (int window = 0; window < 5 && !judged; ++window) {
        const long long underrunsBefore = underruns();
        const auto before = size();
        const auto from = std::chrono::steady_clock::now();
        // Long enough that one late wake-up of a busy machine is not the pace.
        constexpr int kSeconds = 8;
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const auto grown = size() - before;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
        std::this_thread::sleep_for(200ms); // the device's next report
        if (underruns() != underrunsBefore) {
            continue;
        }
        judged = true;
        // Per second, within 1 % and a buffer.
        EXPECT_NEAR(static_cast<double>(grown) / 4 / took.count(), 48000, 480 + kLongBufferFrames / kSeconds);
    }
    EXPECT_TRUE(judged) << "the device underran in every window";
}

TEST_F(AudioLoopApi, RefusedRequestsChangeNothing) {
    const std::string loopParameters = R"("device":"cap","sampleRate":48000,"fifoDelay":1024)";
    const std::vector<std::pair<std::string, std::string>> configs = {
        {"not json", "{"},
        {"array", "[1,2]"},
        {"no mode", "{}"},
        {"no parameters", R"({"mode":"LOOP"})"},
        {"no device", R"({"mode":"LOOP","parameters":{"sampleRate":48000,"fifoDelay":1024}})"},
        {"no rate", R"({"mode":"LOOP","parameters":{"device":"cap","fifoDelay":1024}})"},
        {"no fifo", R"({"mode":"LOOP","parameters":{"device":"cap","sampleRate":48000}})"},
        {"negative", R"({"mode":"LOOP","parameters":{"device":"cap","sampleRate":48000,"fifoDelay":-1}})"},
        {"wrong type", R"({"mode":"LOOP","parameters":{"device":["cap"],"sampleRate":48000,"fifoDelay":1024}})"},
        {"rate", R"({"mode":"LOOP","parameters":{"device":"cap","sampleRate":48001,"fifoDelay":1024}})"},
        {"fifo 0", R"({"mode":"LOOP","parameters":{"device":"cap","sampleRate":48000,"fifoDelay":0}})"},
        {"fifo huge", R"({"mode":"LOOP","parameters":{"device":"cap","sampleRate":48000,"fifoDelay":8193}})"},
        {"buffer", R"({"mode":"LOOP","parameters":{)" + loopParameters + R"(,"bufferSize":15}})"},
        {"period", R"({"mode":"LOOP","parameters":{)" + loopParameters + R"(,"periodSize":65537}})"},
        {"dispatch", R"({"mode":"LOOP","parameters":{)" + loopParameters + R"(,"dispatchSize":3}})"},
        {"empty device", R"({"mode":"LOOP","parameters":{"device":"","sampleRate":48000,"fifoDelay":1024}})"},
        {"control char", R"({"mode":"LOOP","parameters":{"device":"c\nap","sampleRate":48000,"fifoDelay":1024}})"},
        {"deep", std::string(30000, '[')},
    };
    for (const auto& [name, body] : configs) {
        EXPECT_EQ(call("PUT", "/api/v1/input/config", body).status, 400) << name;
    }
    for (const std::string body : {"{\"volume\":\"abc\"}", "{\"volume\":101}", "{\"volume\":-1}", "{}"}) {
        EXPECT_EQ(call("PUT", "/api/v1/volume", body).status, 400) << body;
    }
    EXPECT_EQ(call("PUT", "/api/v1/input/config", R"({"mode":"PAUSE"})").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/stats").body, "{\"mode\":\"SILENT\"}");
    EXPECT_NE(readTextFile(rig.dir().file("loop.log")).find("malformed request. exception was '"), std::string::npos);
}

TEST_F(AudioLoopApi, OtherRoutesAreNotImplementedAndQueriesIgnored) {
    EXPECT_EQ(call("DELETE", "/api/v1/volume").status, 501);
    EXPECT_EQ(call("GET", "/api/v1/volume").status, 501);
    EXPECT_EQ(call("GET", "/api/v1/stats/").status, 501);
    EXPECT_EQ(call("GET", "/api/v1/stats?x=1").status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/volume?x=1", "{\"volume\":100}").status, 200);
}

TEST_F(AudioLoopApi, OversizeBodyIsRefusedWithinASecond) {
    // 1 MiB announced; what is sent is all the server may read before it
    // answers, so the answer cannot be waiting for the rest.
    const std::string head = "PUT /api/v1/volume HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"by length", head + "Content-Length: 1048576\r\n\r\n"},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(65537, ' ')},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        const auto from = std::chrono::steady_clock::now();
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", loop->port()));
        socket.setReceiveTimeout(Poco::Timespan(1, 0));
        for (std::size_t sent = 0; sent < request.size();) {
            sent += static_cast<std::size_t>(
                socket.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent)));
        }
        std::string answer;
        char buffer[1024];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Connection: Close"), std::string::npos) << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(1));
    }
}

TEST_F(AudioLoopApi, StormOfRequestsLeavesALoopThatSettlesAndNoLeak) {
    restartWithLongBuffer();
    const std::string proc = "/proc/" + std::to_string(loop->pid());
    const auto fromThreads = [&](int requests) {
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; i < requests / 4; ++i) {
                    const bool silence = (i + t) % 2 == 0;
                    call("PUT", "/api/v1/input/config", silence ? R"({"mode":"SILENCE"})" : loopRequest("cap"));
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
    };
    const int threadsAtStart = countEntries(proc + "/task");
    const int descriptors = countEntries(proc + "/fd");

    fromThreads(500);
    // Settling, the mode change and the closing of the descriptors come when
    // the loop acts: bounds that hold on a machine ten times slower than an
    // idle one (two busy cores took over 30 s to settle).
    ASSERT_EQ(call("PUT", "/api/v1/input/config", loopRequest("cap")).status, 200);
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == 1; }, 120s))
        << readTextFile(rig.dir().file("loop.log"));
    ASSERT_EQ(call("PUT", "/api/v1/input/config", R"({"mode":"SILENCE"})").status, 200);
    ASSERT_TRUE(eventually([&] { return loopMode(loop->port()) == -1; }, 30s));
    // The server keeps up to 16 idle pooled threads for a minute: more than
    // that would grow with the requests.
    EXPECT_TRUE(eventually([&] { return countEntries(proc + "/fd") == descriptors; }, 30s))
        << countEntries(proc + "/fd") << " descriptors, were " << descriptors;
    EXPECT_LE(countEntries(proc + "/task"), threadsAtStart + 16);
}

} // namespace
} // namespace vela::test
