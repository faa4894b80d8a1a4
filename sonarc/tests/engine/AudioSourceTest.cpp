// ctest-batch
#include "engine/AudioSource.h"

#include "engine/FakeEngineClock.h"
#include "engine/ScriptedSource.h"

#include "LogCapture.h"
#include "RecordingStage.h"

#include <gtest/gtest.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sonarc::test::FakeEngineClock;
using sonarc::test::ScriptedSource;
using Priority = Poco::Message::Priority;

// One source and the sink it plays into, writing to a single journal, so a test can check the
// order of calls across both objects and the state callback.
struct Scene {
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>("scene");
    // Built from the source's journal, so `source` has to stay declared before it: members are
    // initialised in declaration order. The shared journal is what lets a row expect "closeImpl"
    // followed by "sink.flush".
    std::shared_ptr<vela::test::RecordingFrameStage> sink =
        std::make_shared<vela::test::RecordingFrameStage>("sink", source->journal());
    FakeEngineClock& clock;

    explicit Scene(FakeEngineClock& clock) : clock(clock) {
        // The entry holds the state read during the callback, not one passed in, so "callback
        // OPENING" ahead of "openImpl" shows that the state had already changed when the callback
        // ran. The lambda keeps this scene's address, so a scene must not be copied or moved.
        source->setStateCallback(
            [this] { source->journal()->add(std::string("callback ") + audioSourceStateName(source->getState())); });
    }
    /// Brings the source to RUNNING with the sink attached.
    void run() {
        source->forceState(AudioSourceState::READY);
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(source->play(sink).ok);
    }
};

// Each row puts a new source into a state, performs one operation and checks five things: the
// returned code, the state afterwards, the exact journal, and the text and level of the log line.
TEST(AudioSourceTest, EdgesOfTheLifeCycle) {
    const vela::ReturnCode& OK = vela::ReturnCode::OK;
    const vela::ReturnCode& BADSTATE = vela::ReturnCode::E_BADSTATE;
    const vela::ReturnCode& NOTREADY = vela::ReturnCode::E_NOTREADY;
    const vela::ReturnCode& IO = vela::ReturnCode::E_IO;
    // The inner lambda copies the state, since it is called long after `force` has returned.
    auto force = [](AudioSourceState s) { return [s](Scene& scene) { scene.source->forceState(s); }; };
    auto open = [](Scene& scene) { return scene.source->open(); };
    // close() hands back no code, so this OK is a filler that always matches. What such a row
    // really checks is the state, the journal and the log.
    auto close = [](Scene& scene) {
        scene.source->close();
        return vela::ReturnCode::OK;
    };
    auto play = [](Scene& scene) { return scene.source->play(scene.sink); };
    // The offset is relative to the fake clock and may be negative. The rows use 1000, 0 and -1 to
    // fix the boundary: at 0 the source still refuses with E_NOTREADY, and 1 ms past the moment it
    // opens.
    auto suspendFor = [](int ms) {
        return
            [ms](Scene& scene) { scene.source->suspendUntil(FakeEngineClock::now() + std::chrono::milliseconds(ms)); };
    };
    const struct Case {
        const char* name;
        std::function<void(Scene&)> setUp;
        std::function<vela::ReturnCode(Scene&)> operation;
        const vela::ReturnCode& result;
        AudioSourceState after;
        std::vector<std::string> journal;
        // An empty text means that the operation must log nothing at all; `logLevel` is then not
        // looked at.
        std::string logLine;
        Priority logLevel;
    } cases[] = {
        {"new source opens",
         [](Scene&) {},
         open,
         OK,
         AudioSourceState::OPENING,
         {"callback OPENING", "openImpl"},
         "state: CLOSED --> OPENING",
         Priority::PRIO_INFORMATION},
        {"open while OPENING",
         force(AudioSourceState::OPENING),
         open,
         BADSTATE,
         AudioSourceState::OPENING,
         {},
         "unable to open from state OPENING",
         Priority::PRIO_ERROR},
        {"open while READY",
         force(AudioSourceState::READY),
         open,
         BADSTATE,
         AudioSourceState::READY,
         {},
         "unable to open from state READY",
         Priority::PRIO_ERROR},
        {"open while RUNNING",
         force(AudioSourceState::RUNNING),
         open,
         BADSTATE,
         AudioSourceState::RUNNING,
         {},
         "unable to open from state RUNNING",
         Priority::PRIO_ERROR},
        {"open while CLOSING",
         force(AudioSourceState::CLOSING),
         open,
         BADSTATE,
         AudioSourceState::CLOSING,
         {},
         "unable to open from state CLOSING",
         Priority::PRIO_ERROR},
        {"open suspended a second ahead",
         suspendFor(1000),
         open,
         NOTREADY,
         AudioSourceState::CLOSED,
         {},
         "still suspended. cannot open",
         Priority::PRIO_DEBUG},
        {"open at the very moment of the suspension",
         suspendFor(0),
         open,
         NOTREADY,
         AudioSourceState::CLOSED,
         {},
         "still suspended. cannot open",
         Priority::PRIO_DEBUG},
        {"open once the suspension has passed",
         suspendFor(-1),
         open,
         OK,
         AudioSourceState::OPENING,
         {"callback OPENING", "openImpl"},
         "state: CLOSED --> OPENING",
         Priority::PRIO_INFORMATION},
        {"close when CLOSED", [](Scene&) {}, close, OK, AudioSourceState::CLOSED, {}, "", Priority::PRIO_TRACE},
        {"close when RUNNING",
         [](Scene& s) { s.run(); },
         close,
         OK,
         AudioSourceState::CLOSED,
         {"callback CLOSED", "closeImpl", "sink.flush"},
         "state: RUNNING --> CLOSED",
         Priority::PRIO_INFORMATION},
        {"play when READY",
         force(AudioSourceState::READY),
         play,
         OK,
         AudioSourceState::RUNNING,
         {"startPlayback", "callback RUNNING"},
         "state: READY --> RUNNING",
         Priority::PRIO_INFORMATION},
        {"play whose start fails",
         [](Scene& s) {
             s.source->forceState(AudioSourceState::READY);
             // The failure comes from startPlayback, after play() has accepted the READY state.
             // The row expects that code back from play(), no callback for RUNNING, and the same
             // closeImpl and sink flush as an ordinary close.
             s.source->setStartResult(vela::ReturnCode::E_IO);
         },
         play,
         IO,
         AudioSourceState::CLOSED,
         {"startPlayback", "callback CLOSED", "closeImpl", "sink.flush"},
         "state: READY --> CLOSED",
         Priority::PRIO_INFORMATION},
        {"play when CLOSED",
         [](Scene&) {},
         play,
         BADSTATE,
         AudioSourceState::CLOSED,
         {},
         "cannot play from state=CLOSED",
         Priority::PRIO_ERROR},
        {"ready when READY",
         force(AudioSourceState::READY),
         [](Scene& s) {
             // Asking for the state the source already has must not reach the callback, hence the
             // empty journal; only a notice is logged.
             s.source->becomeReady();
             return vela::ReturnCode::OK;
         },
         OK,
         AudioSourceState::READY,
         {},
         "state is not changing: READY --> READY",
         Priority::PRIO_NOTICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngineClock clock;
        Scene scene(clock);
        c.setUp(scene);
        // Setup leaves traces of its own, such as the "startPlayback" of run(). Clearing the
        // journal and starting the capture only now limits both to the operation under test.
        scene.source->journal()->clear();
        vela::test::LogCapture log;

        EXPECT_EQ(c.operation(scene).code, c.result.code);
        EXPECT_EQ(scene.source->getState(), c.after);
        EXPECT_EQ(scene.source->journal()->entries(), c.journal);
        if (!c.logLine.empty()) {
            // Exactly one record must match in text and level; other lines do not fail the row.
            EXPECT_EQ(log.count(c.logLine, c.logLevel), 1) << log.dump();
        } else {
            EXPECT_TRUE(log.records().empty()) << log.dump();
        }
    }
}

TEST(AudioSourceTest, ASecondCloseDoesNothingAndTheSinkIsReleased) {
    FakeEngineClock clock;
    Scene scene(clock);
    scene.run();
    scene.source->close();
    scene.source->journal()->clear();
    // The one reference left is the scene's own; a source still holding the sink would make it 2.
    EXPECT_EQ(scene.sink.use_count(), 1) << "the source keeps no reference to its sink once closed";

    scene.source->close();
    EXPECT_TRUE(scene.source->journal()->entries().empty());
}

TEST(AudioSourceTest, ACallbackThatThrowsDoesNotStopTheChangeAndIsCalledAgain) {
    FakeEngineClock clock;
    auto source = std::make_shared<ScriptedSource>("thrower");
    int calls = 0;
    // Counts before it throws, so that calls ending in the exception are included.
    source->setStateCallback([&calls] {
        ++calls;
        throw std::runtime_error("boom");
    });
    vela::test::LogCapture log;

    EXPECT_EQ(source->open().code, vela::ReturnCode::OK.code);
    EXPECT_EQ(source->getState(), AudioSourceState::OPENING);
    source->becomeReady();
    EXPECT_EQ(source->getState(), AudioSourceState::READY);
    // One call for CLOSED to OPENING and one for OPENING to READY. A source that dropped its
    // callback after the first exception would stop at 1.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.count("oops: boom", Priority::PRIO_ERROR), 2) << log.dump();
}

TEST(AudioSourceTest, NamesTheObjectAfterTheSourceAndStatesByTheirNames) {
    ScriptedSource source("MAIN");
    // The "src." prefix is added to the given name, and the logger carries the same full name.
    EXPECT_EQ(source.getObjectName(), "src.MAIN");
    EXPECT_EQ(source.getLogger().name(), "src.MAIN");
    EXPECT_STREQ(audioSourceStateName(AudioSourceState::CLOSING), "CLOSING");
    // 7 matches no state, and the function must still return a printable text for it.
    EXPECT_STREQ(audioSourceStateName(static_cast<AudioSourceState>(7)), "WTF???");
}

} // namespace
