// ctest-labels: threads
// ctest-timeout: 180
#include "engine/MixingEngine.h"

#include "engine/ScriptedSource.h"
#include "engine/ToneSource.h"
#include "engine/TrackIds.h"

#include "Eventually.h"
#include "LogCapture.h"
#include "audio/NullFrameSink.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::ScriptedSource;
using sonarc::test::ToneSource;
using vela::test::eventually;
using S = AudioSourceState;
using Clock = std::chrono::steady_clock;

/// Position of the first record containing `fragment`, or -1.
int indexOf(const vela::test::LogCapture& log, const std::string& fragment) {
    const auto texts = log.texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(fragment) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

class MixingEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedSource> readySource(const std::string& name) {
        auto source = std::make_shared<ScriptedSource>(name);
        source->forceState(S::READY);
        return source;
    }
    std::shared_ptr<ToneSource> readyTone(const std::string& name) {
        auto tone = std::make_shared<ToneSource>(name, 440.0);
        tone->forceState(S::READY);
        return tone;
    }

    vela::test::LogCapture log;
    const Clock::time_point constructed = Clock::now();
    std::unique_ptr<MixingEngine> engine =
        std::make_unique<MixingEngine>(std::make_shared<vela::NullFrameSink>(engineTestFormat()), engineTestFormat());
};

TEST(TrackIdsTest, IdsCountUpAndStartAgainAtOneAfterTheLargestInt) {
    const int largest = std::numeric_limits<int>::max();
    const struct {
        int last;
        int next;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {largest - 1, largest}, {largest, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(nextTrackId(c.last), c.next) << c.last;
    }
}

TEST_F(MixingEngineTest, EachNewSourceGetsTheNextIdAndItsOwnChain) {
    for (int expected = 1; expected <= 3; ++expected) {
        const auto source = readySource("s" + std::to_string(expected));
        EXPECT_EQ(engine->startTrack(source, 0, 1.0), expected);
        EXPECT_EQ(source->getState(), S::RUNNING);
        EXPECT_EQ(
            log.count("registering track src.s" + std::to_string(expected) + " with id=" + std::to_string(expected)),
            1);
    }
    EXPECT_EQ(log.count(" -> MIXER", Poco::Message::PRIO_INFORMATION), 3) << log.dump();
}

TEST_F(MixingEngineTest, ASecondStartOfALiveSourceReusesItsTrack) {
    const auto source = readySource("again");
    const int id = engine->startTrack(source, 0, 1.0);
    EXPECT_EQ(engine->startTrack(source, 0, 1.0), id);
    EXPECT_EQ(log.count("reusing existing track src.again with id=" + std::to_string(id), Poco::Message::PRIO_NOTICE),
              1);
    EXPECT_EQ(log.count("track " + std::to_string(id) + " is set up: src.again -> "), 2) << "a new chain";
    EXPECT_EQ(log.count("cannot play from state=RUNNING", Poco::Message::PRIO_ERROR), 1);
}

TEST_F(MixingEngineTest, TransitionsForAnAbsentTrackAreRefused) {
    const auto closed = readySource("closed");
    const int closedId = engine->startTrack(closed, 0, 1.0);
    closed->closeByItself();
    const struct {
        const char* title;
        int id;
    } cases[] = {{"never handed out", 42}, {"its source has closed", closedId}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        log.clear();
        EXPECT_EQ(engine->setTrackGain(c.id, 0.5, 100, 0).code, vela::ReturnCode::E_NOTFOUND.code);
        EXPECT_EQ(engine->stopTrack(c.id, 0).code, vela::ReturnCode::E_NOTFOUND.code);
        EXPECT_EQ(log.count("enqueing transition for track id=" + std::to_string(c.id) + " but holder not found",
                            Poco::Message::PRIO_ERROR),
                  2);
        EXPECT_EQ(log.count("enqueued dispatcher"), 0);
    }
}

TEST_F(MixingEngineTest, AStartDelayHoldsTheAudioBack) {
    const struct {
        int delayMs;
        bool held;
    } cases[] = {{-5, false}, {0, false}, {600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delayMs);
        const auto tone = readyTone("tone" + std::to_string(c.delayMs + 5));
        const int id = engine->startTrack(tone, c.delayMs, 1.0);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(tone->samplesWritten() == 0, c.held);
        const std::string enabling =
            "enabling audio stream for " + tone->getObjectName() + ": trackId=" + std::to_string(id);
        if (c.held) {
            EXPECT_EQ(log.count(enabling), 0);
            EXPECT_TRUE(eventually([&] { return log.count(enabling) == 1; }, 1s));
            EXPECT_TRUE(eventually([&] { return tone->samplesWritten() > 0; }, 1s));
        }
        EXPECT_EQ(engine->stopTrack(id, 0).code, vela::ReturnCode::OK.code);
        EXPECT_TRUE(eventually([&] { return tone->getState() == S::CLOSED; }, 2s));
    }
}

TEST_F(MixingEngineTest, AGainQueuedAfterADelayedStopWaitsForIt) {
    const auto source = readySource("stopped");
    const int id = engine->startTrack(source, 0, 1.0);
    const auto queued = Clock::now();
    ASSERT_EQ(engine->stopTrack(id, 2000).code, vela::ReturnCode::OK.code);
    ASSERT_EQ(engine->setTrackGain(id, 0.5, 0, 0).code, vela::ReturnCode::OK.code);
    EXPECT_EQ(log.count("no dispatcher enqueued for src.stopped: already active"), 1) << log.dump();

    ASSERT_TRUE(eventually([&] { return log.count("DISPATCHER COMPLETE") == 1; }, 4s)) << log.dump();
    EXPECT_GE(Clock::now() - queued, 1900ms);
    EXPECT_EQ(source->getState(), S::CLOSED);
    EXPECT_EQ(log.count("DISPATCHER START"), 1) << "both ran in one dispatcher, in order";
    const int stopping = indexOf(log, "stopping the track id=" + std::to_string(id) + " name=src.stopped");
    ASSERT_GE(stopping, 0);
    EXPECT_LT(stopping, indexOf(log, "state: RUNNING --> CLOSED"));
    EXPECT_LT(indexOf(log, "state: RUNNING --> CLOSED"), indexOf(log, "DISPATCHER COMPLETE"));
}

TEST_F(MixingEngineTest, ATrackWhoseSourceClosedByItselfIsPurged) {
    const auto source = readySource("gone");
    const int id = engine->startTrack(source, 0, 1.0);
    // The collector's first pass comes 10 s after construction (its 5 s delay,
    // then one period); from then on it passes every 5 s.
    std::this_thread::sleep_until(constructed + 10500ms);
    source->closeByItself();
    const auto closed = Clock::now();
    EXPECT_TRUE(eventually([&] { return log.count("purging track=src.gone id=" + std::to_string(id)) == 1; }, 5100ms))
        << log.dump();
    EXPECT_LT(Clock::now() - closed, 5100ms);
}

TEST_F(MixingEngineTest, DestructionWaitsForASleepingStop) {
    const auto source = readySource("slow");
    const int id = engine->startTrack(source, 0, 1.0);
    ASSERT_EQ(engine->stopTrack(id, 1500), vela::ReturnCode::OK);
    std::this_thread::sleep_for(100ms);
    const auto started = Clock::now();
    engine.reset();
    EXPECT_GE(Clock::now() - started, 1300ms);
    EXPECT_EQ(source->getState(), S::CLOSED);
    EXPECT_LT(indexOf(log, "stopping the track"), indexOf(log, "cleanup complete"));
}

// A source closing with seconds of audio left is stopped after them; the
// shutdown's stop, asked for sooner, ends that wait and its own is counted
// from when it was asked, not from when the first ended.
TEST_F(MixingEngineTest, AStopAskedSoonerBringsForwardOneWaiting) {
    const auto source = readySource("closing");
    const int id = engine->startTrack(source, 0, 1.0);
    ASSERT_EQ(engine->stopTrack(id, 10000).code, vela::ReturnCode::OK.code);
    // The first stop's dispatcher waits for the audio left.
    ASSERT_TRUE(eventually([&] { return log.count("DISPATCHER START") == 1; }, 3s)) << log.dump();
    const auto asked = Clock::now();
    ASSERT_EQ(engine->stopTrack(id, 1000).code, vela::ReturnCode::OK.code);
    ASSERT_TRUE(eventually([&] { return log.count("DISPATCHER COMPLETE") == 1; }, 3s)) << log.dump();
    EXPECT_GE(Clock::now() - asked, 900ms);
    EXPECT_LT(Clock::now() - asked, 1500ms);
    EXPECT_EQ(source->getState(), S::CLOSED);
}

TEST_F(MixingEngineTest, AStopForAnEarlierChainLeavesTheRestartedSourcePlaying) {
    const auto tone = readyTone("comeback");
    const int id = engine->startTrack(tone, 0, 1.0);
    ASSERT_EQ(engine->stopTrack(id, 2000).code, vela::ReturnCode::OK.code);
    std::this_thread::sleep_for(300ms);

    // Meanwhile the source ends, is opened again and restarted.
    tone->closeByItself();
    ASSERT_EQ(tone->open().code, vela::ReturnCode::OK.code);
    tone->becomeReady();
    EXPECT_EQ(engine->startTrack(tone, 0, 1.0), id);
    EXPECT_EQ(log.count("reusing existing track src.comeback"), 1);

    ASSERT_TRUE(eventually([&] { return log.count("stop transition for track id=" + std::to_string(id)) == 1; }, 3s))
        << log.dump();
    EXPECT_EQ(log.count("stopping the track"), 0);
    EXPECT_EQ(tone->getState(), S::RUNNING);
    const auto before = tone->samplesWritten();
    EXPECT_TRUE(eventually([&] { return tone->samplesWritten() > before + 4800; }, 2s)) << "the new chain plays on";
}

} // namespace
