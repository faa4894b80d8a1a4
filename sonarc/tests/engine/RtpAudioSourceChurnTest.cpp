// ctest-labels: threads
// ctest-timeout: 600
// ctest-long: RtpAudioSourceChurnTest.HundredFortyOpenCloseCyclesLeaveNothingBehind
// RTP sources opened and closed over and over against live, absent, bound
// and unusable ports leave no thread and no memory behind once their jobs
// have ended.
#include "engine/RtpAudioSource.h"

#include "engine/ScriptedSource.h"
#include "engine/SourceStepper.h"

#include "Eventually.h"
#include "Executors.h"
#include "LibraryInit.h"
#include "ResidentMemory.h"
#include "RtpToneSender.h"

#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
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
using vela::test::RtpToneSender;

class RtpAudioSourceChurnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    void SetUp() override {
        // Only errors: the churn would log thousands of lines.
        Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR);
    }
    void TearDown() override {
        // As main does at its end: joins the sources' job executor.
        vela::Executors::shutdown();
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    }

    /// Opens a source on each URL in turn, steps it for a while and drops it.
    void churn(int cycles) {
        const std::string absent = "rtp://127.0.0.1:" + std::to_string(absentPort);
        const std::vector<std::string> urls{RtpToneSender::url(livePort),
                                            absent,
                                            RtpToneSender::url(absentPort),
                                            RtpToneSender::url(boundPort),
                                            "rtp://127.0.0.1:" + std::to_string(livePort),
                                            absent + "?format=g722&rate=8000&channels=1",
                                            "rtp://no-such-host.invalid:" + std::to_string(absentPort)};
        for (int i = 0; i < cycles; ++i) {
            auto source = std::make_shared<RtpAudioSource>(Poco::URI(urls[i % urls.size()]),
                                                           sonarc::test::engineTestFormat(), "churn");
            EXPECT_TRUE(source->configureBuffers(i % 2 == 0 ? 0 : 58000, 2000, 30).ok);
            EXPECT_TRUE(source->open().ok);
            {
                sonarc::test::SourceStepper stepper(source);
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + 100 * (i % 3)));
            }
            source->close();
        }
    }

    void cyclesLeaveNothingBehind(int cycles);

    const std::uint16_t livePort = vela::test::freeRtpPort();
    RtpToneSender sender{livePort};
    const std::uint16_t absentPort = vela::test::freeRtpPort();
    const std::uint16_t boundPort = vela::test::freeRtpPort();
    Poco::Net::DatagramSocket bound{Poco::Net::SocketAddress("127.0.0.1", boundPort), false};
};

/// A warm-up, then `cycles` judged cycles: no thread or memory left once
/// the jobs have ended.
void RtpAudioSourceChurnTest::cyclesLeaveNothingBehind(int cycles) {
    // A first round brings the pools and the libraries' caches to their size.
    churn(21);
    std::this_thread::sleep_for(12s);
    const int threadsBefore = vela::test::threadCount();
    const long residentBefore = vela::test::currentResidentKiB();

    churn(cycles);
    EXPECT_TRUE(eventually([&] { return vela::test::threadCount() <= threadsBefore * 11 / 10; }, 30s))
        << vela::test::threadCount() << " threads, " << threadsBefore << " before";
    if (vela::test::kResidentBoundsHold) {
        EXPECT_LT(vela::test::currentResidentKiB(), residentBefore * 11 / 10) << residentBefore << " KiB before";
    }
}

// Every URL six times over.
TEST_F(RtpAudioSourceChurnTest, OpenCloseCyclesLeaveNothingBehind) {
    cyclesLeaveNothingBehind(42);
}

TEST_F(RtpAudioSourceChurnTest, HundredFortyOpenCloseCyclesLeaveNothingBehind) {
    cyclesLeaveNothingBehind(140);
}

} // namespace
