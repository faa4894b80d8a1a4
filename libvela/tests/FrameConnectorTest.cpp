// ctest-labels: threads
// ctest-batch
#include "FrameFactory.h"
#include "LogCapture.h"
#include "RecordingStage.h"

#include "FrameFormat.h"
#include "audio/FrameConnector.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vela::AudioFrame;
using vela::FrameConnector;
using vela::FrameConnectorMode;
using vela::ReturnCode;
using vela::SinkState;
using vela::test::RecordingFrameStage;

const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

struct Chain {
    // Members are initialised before this body runs, so both ends exist although they are declared
    // further down.
    Chain() { connector->setFrameSink(below); }
    ~Chain() { connector->setHold(false); } // never leave a writer held

    std::future<ReturnCode> writeAsync() {
        // The launch policy forces a thread of its own. Under the default policy the call could be
        // deferred until get(), and wait_for would then report deferred instead of timeout or
        // ready. The task uses this, so the chain has to outlive it.
        return std::async(std::launch::async, [this] {
            AudioFrame frame = vela::test::makeFrame(kFormat, 100);
            return connector->writeFrame(frame);
        });
    }

    std::shared_ptr<FrameConnector> connector = std::make_shared<FrameConnector>();
    std::shared_ptr<RecordingFrameStage> below = std::make_shared<RecordingFrameStage>("below");
};

// Reaching the sink and being counted are separate matters. A returning connector answers OK but
// neither forwards nor counts, whereas a forwarding one without a sink still counts the 100
// samples it had nowhere to send.
TEST(FrameConnectorTest, ModesDecideWhereAFrameGoesAndWhatIsCounted) {
    struct Case {
        const char* name;
        FrameConnectorMode mode;
        bool attached;
        std::size_t reaching;
        std::int64_t counted;
    };
    const Case cases[] = {
        {"forwarding", FrameConnectorMode::FORWARDING, true, 1, 100},
        {"returning", FrameConnectorMode::RETURNING, true, 0, 0},
        {"forwarding without a sink", FrameConnectorMode::FORWARDING, false, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain;
        if (!c.attached) {
            chain.connector->detachFrameSink();
        }
        chain.connector->setMode(c.mode);
        EXPECT_EQ(chain.connector->getMode(), c.mode);
        AudioFrame frame = vela::test::makeFrame(kFormat, 100);
        EXPECT_EQ(chain.connector->writeFrame(frame), ReturnCode::OK);
        EXPECT_EQ(chain.below->frames().size(), c.reaching);
        EXPECT_EQ(chain.connector->getcurrentFrameCount(), c.counted);
    }
}

TEST(FrameConnectorTest, AHeldWriterGoesOnWhenTheModeLeavesHold) {
    struct Case {
        FrameConnectorMode release;
        std::size_t reaching;
    };
    // A released writer follows the mode that released it: FORWARDING sends its frame on to the
    // sink, RETURNING ends the write with OK and no frame below.
    for (const Case& c : {Case{FrameConnectorMode::FORWARDING, 1}, Case{FrameConnectorMode::RETURNING, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.release));
        Chain chain;
        chain.connector->setHold(true);
        EXPECT_EQ(chain.connector->getMode(), FrameConnectorMode::HOLD);
        auto writer = chain.writeAsync();
        // Still no result after 200 ms means the write is being held. A connector that ignored the
        // hold would be ready by now.
        EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);

        chain.connector->setMode(c.release);
        ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
        EXPECT_EQ(writer.get(), ReturnCode::OK);
        EXPECT_EQ(chain.below->frames().size(), c.reaching);
    }
}

TEST(FrameConnectorTest, OnlyAReleaseLetsAHeldWriterGo) {
    Chain chain;
    chain.connector->setHold(true);
    auto writer = chain.writeAsync();
    // Gives the writer time to enter the hold, so that the repeated hold requests meet a waiting
    // writer and not one that has yet to arrive.
    std::this_thread::sleep_for(50ms);
    // Asking for a hold that is already in force must not let the writer through, by either of the
    // two calls.
    chain.connector->setHold(true);
    chain.connector->setMode(FrameConnectorMode::HOLD);
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);

    // Held again at once: the released writer still forwards.
    chain.connector->setHold(false);
    // By the time the writer wakes, the mode may be HOLD again. A writer that only looked at the
    // current mode would go back to waiting, so the release itself has to be remembered for those
    // it was meant for.
    chain.connector->setHold(true);
    ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(writer.get(), ReturnCode::OK);
    EXPECT_EQ(chain.below->frames().size(), 1u);
    EXPECT_EQ(chain.connector->getMode(), FrameConnectorMode::HOLD);
}

TEST(FrameConnectorTest, ADrainRefusesAHeldWriterAndDrainsTheSinkBehind) {
    vela::test::LogCapture logs;
    Chain chain;
    chain.connector->setHold(true);
    auto writer = chain.writeAsync();
    // The pause lets the writer reach the hold first, so the test covers the refusal of a waiting
    // writer and not of one that comes after the drain.
    std::this_thread::sleep_for(200ms);

    chain.connector->drain(true);
    ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(writer.get(), ReturnCode::E_BADSTATE);
    EXPECT_EQ(logs.count("cannot write frame. connector is 'STOPPED'", Poco::Message::PRIO_INFORMATION), 1)
        << logs.dump();
    // Draining also ends the hold: the mode reads FORWARDING although nobody set it.
    EXPECT_EQ(chain.connector->getMode(), FrameConnectorMode::FORWARDING);
    EXPECT_EQ(chain.below->sinkState(), SinkState::STOPPED);
    // The drain is the one call the sink sees, so the refused frame was not slipped through before
    // it.
    EXPECT_EQ(chain.below->callLog()->entries(), std::vector<std::string>{"below.drain"});
    EXPECT_TRUE(chain.below->frames().empty());
}

TEST(FrameConnectorTest, AStoppedConnectorLogsModeChangesAndKeepsItsMode) {
    struct Case {
        FrameConnectorMode mode;
        const char* text;
    };
    // Even FORWARDING, the mode already in force, is refused with a message. The value 7 belongs
    // to none of the modes named here and is logged as question marks instead of failing.
    const Case cases[] = {
        {FrameConnectorMode::RETURNING, "cannot set mode=RETURNING: connector is STOPPED"},
        {FrameConnectorMode::HOLD, "cannot set mode=HOLD: connector is STOPPED"},
        {FrameConnectorMode::FORWARDING, "cannot set mode=FORWARDING: connector is STOPPED"},
        {static_cast<FrameConnectorMode>(7), "cannot set mode=??????: connector is STOPPED"},
    };
    vela::test::LogCapture logs;
    Chain chain;
    // Flushing stops the connector and the sink behind it alike.
    chain.connector->flush();
    EXPECT_EQ(chain.below->sinkState(), SinkState::STOPPED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        chain.connector->setMode(c.mode);
        // The logs are not cleared between cases. The count stays at 1 because each case has a
        // text of its own.
        EXPECT_EQ(logs.count(c.text, Poco::Message::PRIO_INFORMATION), 1) << logs.dump();
        EXPECT_EQ(chain.connector->getMode(), FrameConnectorMode::FORWARDING);
    }
    // The loop has already logged the HOLD text once, so without clearing the count below would be
    // 2.
    logs.clear();
    chain.connector->setHold(true);
    EXPECT_EQ(logs.count("cannot set mode=HOLD: connector is STOPPED"), 1);
    AudioFrame frame = vela::test::makeFrame(kFormat, 100);
    EXPECT_EQ(chain.connector->writeFrame(frame), ReturnCode::E_BADSTATE);
}

TEST(FrameConnectorTest, AStoppedSinkBehindRefusesForwardedFrames) {
    Chain chain;
    // The sink is stopped directly and the connector is left running, so the error has to come
    // back from below.
    chain.below->drain(false);
    AudioFrame frame = vela::test::makeFrame(kFormat, 100);
    EXPECT_EQ(chain.connector->writeFrame(frame), ReturnCode::E_BADSTATE);
}

} // namespace
