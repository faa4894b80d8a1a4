// ctest-labels: threads
// ctest-timeout: 600
// ctest-long: HttpAudioSourceChurnTest.TwoHundredOpenCloseCyclesLeaveNothingBehind
// Sources opened and closed over and over against live, dead and stalling
// URLs leave no thread and no memory behind once their jobs have ended.
#include "engine/HttpAudioSource.h"

#include "engine/ScriptedSource.h"
#include "engine/SourceStepper.h"

#include "Eventually.h"
#include "Executors.h"
#include "IcecastServer.h"
#include "LibraryInit.h"
#include "PeerServers.h"
#include "ResidentMemory.h"
#include "TestDirectory.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::test::eventually;

class HttpAudioSourceChurnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    void SetUp() override {
        // Only errors: the churn would log thousands of lines.
        Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR);
        icecast.startSource("/f440.mp3", 440);
        vela::test::writeTextFile(dir.file("routes.json"),
                                  "{\"/stall\": {\"type\": \"audio/mpeg\", \"stall\": \"after\"},"
                                  " \"/error\": {\"status\": 500, \"type\": \"text/plain\", \"body\": \"no\"},"
                                  " \"/loop\": {\"status\": 302, \"location\": \"/loop\"},"
                                  " \"/page\": {\"type\": \"text/html\", \"body\": \"<html>no audio</html>\"},"
                                  " \"/empty.m3u\": {\"type\": \"audio/x-mpegurl\", \"body\": \"\"}}");
        routes = vela::test::startRoutesServer(dir);
    }
    void TearDown() override {
        // As main does at its end: joins the sources' job executor.
        vela::Executors::shutdown();
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    }

    std::string routesUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(routes->port()) + path;
    }

    /// Opens a source on each URL in turn, steps it for a while and drops it.
    void churn(int cycles) {
        const std::vector<std::string> urls{
            icecast.url("/f440.mp3"), routesUrl("/stall"), "http://127.0.0.1:1/refused", routesUrl("/missing"),
            routesUrl("/error"),      routesUrl("/loop"),  routesUrl("/page"),           routesUrl("/empty.m3u")};
        for (int i = 0; i < cycles; ++i) {
            auto source = std::make_shared<HttpAudioSource>(Poco::URI(urls[i % urls.size()]),
                                                            sonarc::test::engineTestFormat(), "churn");
            EXPECT_TRUE(source->open().ok);
            {
                sonarc::test::SourceStepper stepper(source);
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + 100 * (i % 3)));
            }
            source->close();
        }
    }

    void cyclesLeaveNothingBehind(int cycles);

    vela::test::TestDirectory iceDir;
    vela::test::IcecastServer icecast{iceDir};
    vela::test::TestDirectory dir;
    std::unique_ptr<vela::test::PeerProcess> routes;
};

/// A warm-up, then `cycles` judged cycles: no thread or memory left once
/// the jobs have ended.
void HttpAudioSourceChurnTest::cyclesLeaveNothingBehind(int cycles) {
    // A first round brings the pools and the libraries' caches to their size.
    churn(24);
    std::this_thread::sleep_for(15s);
    const int threadsBefore = vela::test::threadCount();
    const long residentBefore = vela::test::currentResidentKiB();

    churn(cycles);
    EXPECT_TRUE(eventually([&] { return vela::test::threadCount() <= threadsBefore * 11 / 10; }, 90s))
        << vela::test::threadCount() << " threads, " << threadsBefore << " before";
    if (vela::test::kResidentBoundsHold) {
        EXPECT_LT(vela::test::currentResidentKiB(), residentBefore * 11 / 10) << residentBefore << " KiB before";
    }
}

// Every URL six times over.
TEST_F(HttpAudioSourceChurnTest, OpenCloseCyclesLeaveNothingBehind) {
    cyclesLeaveNothingBehind(48);
}

TEST_F(HttpAudioSourceChurnTest, TwoHundredOpenCloseCyclesLeaveNothingBehind) {
    cyclesLeaveNothingBehind(200);
}

} // namespace
