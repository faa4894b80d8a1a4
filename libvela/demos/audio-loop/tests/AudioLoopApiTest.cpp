// The program's HTTP API against the running program on paced devices:
// silence at start, refused requests that change nothing, other routes.
#include "LoopPeer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace vela::test {
namespace {

class AudioLoopApi : public ::testing::Test {
protected:
    void SetUp() override {
        rig.addPacedDevice("play", {{"outfile", rig.dir().file("play.raw")}});
        rig.addPacedDevice("cap", {{"source", "sine"}});
        loop = startLoop(rig, "play");
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpCall(loop->port(), method, path, body);
    }

    AlsaTestRig rig;
    std::unique_ptr<PeerProcess> loop;
};

TEST_F(AudioLoopApi, StartsSilentAndPlaysSilenceAtTheDeviceRate) {
    EXPECT_EQ(call("GET", "/api/v1/stats").body, "{\"mode\":\"SILENT\"}");
    // The default 4 ms buffer underruns on a loaded machine, which would judge
    // the machine rather than the pace: the rate is measured with a longer one.
    loop.reset();
    loop = startLoop(rig, "play", {"--buffer-size", "2048", "--period-size", "512"});
    const auto size = [&] {
        struct stat st {};
        return ::stat(rig.dir().file("play.raw").c_str(), &st) == 0 ? st.st_size : 0;
    };
    const auto before = size();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto grown = size() - before;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
    // Per second, within 1 % and a buffer.
    EXPECT_NEAR(static_cast<double>(grown) / 4 / took.count(), 48000, 480 + 2048 / 2);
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
    EXPECT_NE(readTextFile(rig.dir().file("loop.log")).find("malformed request. exception was '"),
              std::string::npos);
}

TEST_F(AudioLoopApi, OtherRoutesAreNotImplementedAndQueriesIgnored) {
    EXPECT_EQ(call("DELETE", "/api/v1/volume").status, 501);
    EXPECT_EQ(call("GET", "/api/v1/volume").status, 501);
    EXPECT_EQ(call("GET", "/api/v1/stats/").status, 501);
    EXPECT_EQ(call("GET", "/api/v1/stats?x=1").status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/volume?x=1", "{\"volume\":100}").status, 200);
}

TEST_F(AudioLoopApi, OversizeBodyIsRefusedUnread) {
    Poco::Net::HTTPClientSession session("127.0.0.1", loop->port());
    Poco::Net::HTTPRequest request("PUT", "/api/v1/volume", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentLength(1 << 20);
    session.sendRequest(request) << std::string(1000, ' '); // the rest never comes
    Poco::Net::HTTPResponse response;
    session.setTimeout(Poco::Timespan(1, 0));
    session.receiveResponse(response);
    EXPECT_EQ(response.getStatus(), 400);
    EXPECT_FALSE(response.getKeepAlive());
}

} // namespace
} // namespace vela::test
