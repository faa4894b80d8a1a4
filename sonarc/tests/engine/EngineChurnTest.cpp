// ctest-labels: threads
// ctest-timeout: 240
// Thousands of sources handed over at one priority, and sources that fail on
// every open, leave nothing behind once they are closed and purged.
#include "engine/MixingEngine.h"
#include "engine/SourceManager.h"

#include "engine/FakeEngineClock.h"
#include "engine/ScriptedSource.h"
#include "engine/SourceManagerTestPeer.h"

#include "Eventually.h"
#include "RecordingStage.h"
#include "ResidentMemory.h"
#include "audio/NullFrameSink.h"

#include <gtest/gtest.h>

#include <Poco/Logger.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::FakeEngineClock;
using sonarc::test::ScriptedSource;
using vela::test::eventually;

/// Raises every logger to ERROR while it lives.
class QuietLogs {
public:
    QuietLogs() { Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR); }
    ~QuietLogs() { Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION); }
};

class EngineChurnTest : public ::testing::Test {
protected:
    /// Hands `rapid` sources to MAIN(300) 1 ms apart, replacing FALLBACK(200)
    /// with a failing source every tenth time, then `played` sources far
    /// enough apart to be started; then takes both priorities away and lets
    /// the replaced ones expire.
    void churn(int rapid, int played) {
        for (int i = 0; i < rapid + played; ++i) {
            auto source = std::make_shared<ScriptedSource>("churn");
            if (i >= rapid) {
                source->readyOnFirstStep();
                playedJournals.push_back(source->journal());
            }
            created.push_back(source);
            manager->setSource(source, "MAIN", 300, BG, false);
            if (i % 10 == 0) {
                auto failing = std::make_shared<ScriptedSource>("failing");
                failing->failEveryOpen();
                failingJournals.push_back(failing->journal());
                created.push_back(failing);
                manager->setSource(failing, "FALLBACK", 200, BG, false);
            }
            std::this_thread::sleep_for(i >= rapid ? 400ms : 1ms);
        }
        manager->removeSource(300);
        manager->removeSource(200);
        clock.advance(16s);
    }

    /// Everything handed over has been dropped by the manager and the engine.
    bool allReleased() {
        for (const auto& weak : created) {
            if (!weak.expired()) {
                return false;
            }
        }
        return peer.holderCount() == 0 && peer.outListCount() == 0;
    }

    static int countIn(const std::vector<std::shared_ptr<vela::test::CallLog>>& journals, const std::string& call) {
        int count = 0;
        for (const auto& journal : journals) {
            for (const auto& entry : journal->entries()) {
                count += entry == call ? 1 : 0;
            }
        }
        return count;
    }

    FakeEngineClock clock;
    // A log capture would hold every line of the churn; only errors are kept.
    QuietLogs quiet;
    std::shared_ptr<MixingEngine> engine =
        std::make_shared<MixingEngine>(std::make_shared<vela::NullFrameSink>(engineTestFormat()), engineTestFormat());
    std::unique_ptr<SourceManager> manager = std::make_unique<SourceManager>(engine);
    SourceManagerTestPeer peer{*manager};
    std::vector<std::weak_ptr<AudioSource>> created;
    std::vector<std::shared_ptr<vela::test::CallLog>> playedJournals;
    std::vector<std::shared_ptr<vela::test::CallLog>> failingJournals;
};

TEST_F(EngineChurnTest, ReplacedAndFailingSourcesLeaveNothingBehind) {
    // A first round brings the executors' worker pools to their working size.
    churn(200, 2);
    ASSERT_TRUE(eventually([&] { return allReleased(); }, 20s)) << peer.holderCount() << " " << peer.outListCount();
    created.clear();
    playedJournals.clear();
    failingJournals.clear();
    std::this_thread::sleep_for(1s);
    const int threadsBefore = vela::test::threadCount();
    const long residentBefore = vela::test::currentResidentKiB();

    churn(3000, 8);
    EXPECT_GE(countIn(playedJournals, "startPlayback"), 4) << "some were played";
    EXPECT_GE(countIn(failingJournals, "openImpl"), 50) << "the failing ones were opened, and failed";

    // The engine drops its tracks' sources only when it purges them.
    EXPECT_TRUE(eventually([&] { return allReleased(); }, 20s)) << peer.holderCount() << " " << peer.outListCount();
    EXPECT_TRUE(eventually([&] { return vela::test::threadCount() <= threadsBefore; }, 15s))
        << vela::test::threadCount() << " threads, " << threadsBefore << " before";
    if (vela::test::kResidentBoundsHold) {
        EXPECT_LT(vela::test::currentResidentKiB(), residentBefore + 3 * 1024) << residentBefore << " KiB before";
    }
}

} // namespace
