// ctest-labels: threads
#include "../lib/common/TriggerRig.h"

#include "schedule/TriggerEngine.h"

#include "Exception.h"
#include "JsonUtil.h"
#include "LogCapture.h"
#include "TestDirectory.h"

#include <Poco/Format.h>
#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;
using namespace trigger_rig;
namespace fs = std::filesystem;

namespace {

// 2024-06-01T10:00:00Z, 12:00 in Berlin.
const std::time_t kStart = 1717236000;

/// What the test actions did, in order.
class Ledger {
public:
    // The worker thread adds while the test thread takes, so both sides go through the mutex.
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(name);
    }
    // Swaps the list for an empty one under the lock, so a check sees only what ran since the
    // previous take().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(entries, {});
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

/// RECORD writes its name to the ledger; THROW fails; other types are refused.
class TestAction : public Action {
public:
    // `ledger` is kept by reference and must outlive the action; in the fixture it is declared
    // before the engine and so destroyed after it.
    TestAction(std::string type, std::string name, Ledger& ledger)
        : Action(std::move(type)),
          name(std::move(name)),
          ledger(ledger) {}
    // storedNames() finds the name through this same parameters/name nesting, so the two must
    // change together.
    Poco::JSON::Object::Ptr toJson() const override {
        Poco::JSON::Object::Ptr parameters = new Poco::JSON::Object;
        parameters->set("name", name);
        Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
        json->set("type", type);
        json->set("parameters", parameters);
        return json;
    }
    // A THROW action fails before it reaches the ledger, so its name is missing from take() and
    // the failure shows in the log instead.
    void execute() override {
        if (type == "THROW") {
            throw std::runtime_error("the action failed");
        }
        ledger.add(name);
    }

private:
    const std::string name;
    Ledger& ledger;
};

/// A trigger whose evaluation the test controls: it may throw, or hold the
/// pass until released.
class ProbeTrigger : public Trigger {
public:
    explicit ProbeTrigger(bool throws) : Trigger("WEEKLY", "probe"), throws(throws) {
        refusedAction = vela::jsonParse(R"({"type":"NONE","parameters":{"name":"probe"}})");
    }
    Poco::JSON::Object::Ptr toJson() const override { return new Poco::JSON::Object; }
    // Counts the call before it can throw or block, so `evaluations` covers failed passes too. A
    // probe that does not throw reports that it was entered and then holds the worker thread until
    // release().
    void evaluate(const TriggerContext&) override {
        ++evaluations;
        if (throws) {
            throw std::logic_error("evaluation failed");
        }
        std::unique_lock<std::mutex> lock(gateMutex);
        entered = true;
        gate.notify_all();
        // `released` stays set, so later evaluations go straight through, and a release() that
        // came before this wait is not lost.
        gate.wait(lock, [this] { return released; });
    }
    // Answers false after 10 s, so an engine that never starts the pass fails the test instead of
    // hanging it.
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gate.wait_for(lock, 10s, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
        gate.notify_all();
    }
    // Atomic because the test thread reads it without gateMutex while the worker may be counting.
    std::atomic<int> evaluations{0};

private:
    const bool throws;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool entered = false;
    bool released = false;
};

/// Fake clocks and a pause that lets one pass run per call of pass(). Both
/// clocks and the counters are touched under the engine's own lock.
class PassDriver {
public:
    // The lambdas hold `this` and run on the engine's worker, so the driver must outlive the
    // engine it paces.
    TriggerEngine::Pacing pacing() {
        TriggerEngine::Pacing pacing;
        pacing.clocks = {[this] { return steady; }, [this] { return seconds(utc); }};
        // Each call counts one finished pass, wakes whoever waits for it and parks the worker
        // until startPass() raises `allowed`. The first call makes `passes` 1 with `allowed` 1, so
        // the worker parks; startPass() makes `allowed` 2, one pass runs, and the next call parks
        // again at 2 and 2.
        pacing.pause = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                              const std::function<bool()>& stopping) {
            {
                // The test thread cannot use the engine's mutex before it knows where it is, so
                // the pointers are handed over under a mutex of the driver's own.
                std::lock_guard<std::mutex> setup(setupMutex);
                engineMutex = lock.mutex();
                engineWake = &wake;
            }
            ++passes;
            done.notify_all();
            setupDone.notify_all();
            // stopping() lets the worker out although no further pass is allowed; without it,
            // destroying the engine would wait for a thread that stays parked.
            wake.wait(lock, [&] { return stopping() || passes < allowed; });
        };
        return pacing;
    }

    /// Moves the steady clock by 10 s and the wall clock by 10 s plus
    /// `wallSetting`, then runs one pass and waits for its end.
    void pass(std::time_t wallSetting = 0) {
        // The pass may already be over when this lock is taken. wait_for checks the counters
        // before it sleeps, so that early wake-up is not missed.
        std::unique_lock<std::mutex> lock(startPass(wallSetting));
        ASSERT_TRUE(done.wait_for(lock, 10s, [this] { return passes == allowed; })) << "the pass did not end";
    }
    /// Lets the next pass start without waiting for it; answers the engine's mutex.
    std::mutex& startPass(std::time_t wallSetting = 0) {
        // Clocks and allowance change under one lock, so the worker sees them together. The mutex
        // is returned unlocked.
        std::mutex& mutex = engineLock();
        std::lock_guard<std::mutex> lock(mutex);
        steady += 10 * 1000000LL;
        // The engine sees a clock jump as the difference between the two clocks: pass(3600) moves
        // the wall clock by 3610 s and the steady clock by 10 s, which leaves 3600 s, or 60
        // minutes.
        utc += 10 + wallSetting;
        ++allowed;
        engineWake->notify_all();
        return mutex;
    }
    /// Passes until the wall clock reaches `until`.
    void passUntil(std::time_t until) {
        // Steps are 10 s, so the clock can end up to 9 s past `until`. From kStart to kStart + 60
        // it takes six passes and stops at exactly 12:01:00. The clock moves even if a pass times
        // out, so the loop still ends.
        while (wallNow() < until) {
            pass();
        }
    }
    void awaitFirstPass() { engineLock(); }
    std::time_t wallNow() {
        std::lock_guard<std::mutex> lock(engineLock());
        return utc;
    }

private:
    // Does not lock the engine: it waits until the first pause has published the engine's mutex
    // and returns that mutex for the caller to lock.
    std::mutex& engineLock() {
        std::unique_lock<std::mutex> setup(setupMutex);
        EXPECT_TRUE(setupDone.wait_for(setup, 10s, [this] { return engineMutex != nullptr; }));
        return *engineMutex;
    }

    // In microseconds, hence the 10 * 1000000 for each pass of 10 s.
    std::int64_t steady = 0;
    std::time_t utc = kStart;
    // While `passes` is below `allowed` a pass is due or running; when they are equal the worker
    // is parked.
    int passes = 0;
    // Starts at 1 because the worker makes its first pass without being asked.
    int allowed = 1;
    std::condition_variable done;
    std::mutex setupMutex;
    std::condition_variable setupDone;
    // Null until the first pause, then pointing into the engine. It is of no use once that engine
    // is gone, so each engine needs a new driver.
    std::mutex* engineMutex = nullptr;
    std::condition_variable* engineWake = nullptr;
};

// A file that is missing or cannot be opened gives an empty string rather than an error.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A single point at local 12:mm (or hh:mm) on 2024-06-01 (Berlin) with a RECORD action.
std::string singleAt(const std::string& scope, int minute, const std::string& name,
                     const std::string& actionType = "RECORD", int hour = 12) {
    // The texts are pasted in unescaped, so a quote in the scope or name would break the JSON.
    // Numbers travel as strings. Minute 15 with hour 13 means 13:15 in Berlin, which is 11:15Z; a
    // triggerCount of 1 makes it a single point.
    return R"({"type":"SINGLE_TIME_PATTERN","scope":")" + scope + R"(","parameters":{"startMin":")" +
           std::to_string(minute) + R"(","startHour":")" + std::to_string(hour) +
           R"(","triggerCount":"1","startDay":"1","startMonth":"6","startYear":"2024"},)"
           R"("action":{"type":")" +
           actionType + R"(","parameters":{"name":")" + name + R"("}}})";
}

// Runs an engine on fake time in a directory of its own. update() sends a schedule as JSON text,
// maker() turns its actions into TestActions that report to `ledger`, `driver` steps the worker,
// and stored() reads back what reached the disk.
class TriggerEngineTest : public ::testing::Test {
protected:
    // The tests also write the schedule file themselves, and std::ofstream does not create
    // folders.
    TriggerEngineTest() { fs::create_directories(dir.path() + "/conf"); }

    ActionMaker maker() {
        return [this](const std::string& type, const std::map<std::string, std::string>& parameters) {
            // Stays null for any other type, which is how the maker refuses an action.
            std::shared_ptr<Action> action;
            if (type == "RECORD" || type == "THROW") {
                const auto name = parameters.find("name");
                action = std::make_shared<TestAction>(type, name == parameters.end() ? "" : name->second, ledger);
            }
            return action;
        };
    }
    /// A new engine, once its first pass is over.
    void startEngine() {
        // The old engine goes first: its worker still calls into the old driver, which the next
        // line destroys.
        engine.reset();
        driver = std::make_unique<PassDriver>();
        engine = std::make_unique<TriggerEngine>(dir.path(), maker(), driver->pacing());
        // Returns when the worker has reached its first pause, so a later update() cannot race
        // with the first pass.
        driver->awaitFirstPass();
    }
    std::vector<std::shared_ptr<Trigger>> parse(const std::string& arrayJson) {
        // The array is wrapped in an object because jsonParse() is used here for objects.
        const Poco::JSON::Object::Ptr wrapper = vela::jsonParse(R"({"list":)" + arrayJson + "}");
        std::vector<std::shared_ptr<Trigger>> triggers;
        EXPECT_TRUE(parseTriggers(wrapper->getArray("list"), triggers, maker())) << arrayJson;
        return triggers;
    }
    void update(const std::string& scope, std::uint64_t version, const std::string& arrayJson) {
        engine->updateTriggers(scope, parse(arrayJson), version);
    }
    std::string file() const { return dir.path() + "/conf/triggers.json"; }
    Poco::JSON::Object::Ptr stored() const { return vela::jsonParse(readText(file())); }
    /// The stored triggers' action names, in order.
    std::vector<std::string> storedNames() const {
        std::vector<std::string> names;
        const Poco::JSON::Object::Ptr document = stored();
        // The marker makes a missing schedule fail the comparison with a readable value instead of
        // a null access.
        if (document.isNull()) {
            return {"<no file>"};
        }
        for (const auto& entry : *document->getArray("triggers")) {
            const Poco::JSON::Object::Ptr action = entry.extract<Poco::JSON::Object::Ptr>()->getObject("action");
            names.push_back(action->getObject("parameters")->getValue<std::string>("name"));
        }
        return names;
    }

    // Trigger hours are local: with this zone hour 12 is 10:00Z, the time at which the fake wall
    // clock starts.
    ZoneScope zone{"Europe/Berlin"};
    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    Ledger ledger;
    std::unique_ptr<PassDriver> driver;
    // Declared last and so destroyed first: the worker has ended before the driver, ledger,
    // directory and log go away.
    std::unique_ptr<TriggerEngine> engine;
};

TEST_F(TriggerEngineTest, AScopeUpdateReplacesThatScopeAndKeepsTheOthersInFront) {
    startEngine();
    update("B", 1, "[" + singleAt("B", 1, "b1") + "]");
    update("A", 1, "[" + singleAt("A", 1, "a1") + "," + singleAt("A", 1, "a2") + "]");
    update("A", 5, "[" + singleAt("A", 1, "a3") + "]");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"b1", "a3"}));
    // Poco's JSON object writes its keys in sorted order, so A comes first although B was stored
    // first.
    EXPECT_EQ(vela::jsonToString(stored()->getObject("scopeVersions"), 0), R"({"A":5,"B":1})");
    EXPECT_EQ(stored()->getValue<int>("version"), 1);
    EXPECT_TRUE(log.contains("scope 'A' version changed from 1 to 5")) << log.dump();
    EXPECT_TRUE(log.contains("triggers changed: scope='A' version=5 removed=2 added=1")) << log.dump();
    EXPECT_EQ(engine->scopeVersion("A"), 5u);
    // A scope that was never updated answers 0, the same value as one sent with version 0.
    EXPECT_EQ(engine->scopeVersion("never"), 0u);

    // Every trigger is due at 12:01: one pass fires them in list order.
    driver->passUntil(kStart + 60);
    // passUntil() stops at 12:01:00 sharp. This pass at 12:01:10 puts the clock clearly beyond the
    // point, so the check does not hang on how equality is treated.
    driver->pass();
    EXPECT_EQ(ledger.take(), (std::vector<std::string>{"b1", "a3"}));
    // One more pass shows that a point which has fired does not fire again.
    driver->pass();
    EXPECT_TRUE(ledger.take().empty());
}

TEST_F(TriggerEngineTest, OnlyANewOrZeroVersionIsAppliedAndStored) {
    startEngine();
    update("A", 3, "[" + singleAt("A", 1, "a1") + "]");
    // Any store would replace this text, so finding it unchanged afterwards proves that the
    // repeated version 3 wrote nothing.
    std::ofstream(file()) << "sentinel";
    update("A", 3, "[" + singleAt("A", 1, "other") + "]");
    EXPECT_EQ(readText(file()), "sentinel");
    EXPECT_TRUE(log.contains("no update needed. scope 'A' version is already at 3")) << log.dump();

    // Version 0 is applied every time, also for a scope never seen.
    for (const char* name : {"z1", "z2"}) {
        // Here the sentinel must disappear: storedNames() could not parse it if the update had
        // skipped the store.
        std::ofstream(file()) << "sentinel";
        update("Z", 0, "[" + singleAt("Z", 1, name) + "]");
        EXPECT_EQ(storedNames(), (std::vector<std::string>{"a1", name}));
    }
    // An empty list removes the scope's triggers and records its version.
    update("A", 4, "[]");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"z2"}));
    EXPECT_EQ(vela::jsonToString(stored()->getObject("scopeVersions"), 0), R"({"A":4,"Z":0})");
}

TEST_F(TriggerEngineTest, AScheduleThatCannotBeStoredIsPutBackAndReported) {
    startEngine();
    update("A", 1, "[" + singleAt("A", 1, "old") + "]");
    const std::string before = readText(file());
    // The file has to go first, since a directory cannot be created where a file of that name
    // exists.
    fs::remove(file());
    fs::create_directories(file()); // nothing can be renamed over it
    try {
        update("A", 2, "[" + singleAt("A", 1, "new") + "]");
        ADD_FAILURE() << "no exception";
    } catch (const vela::InputOutputException& e) {
        // rfind with position 0 can only match at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("failed to store triggers: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(log.count("failed to store triggers: ", Poco::Message::PRIO_ERROR), 1) << log.dump();
    // The version must go back along with the triggers. If it stayed at 2, the second attempt with
    // version 2 below would be skipped as already applied.
    EXPECT_EQ(engine->scopeVersion("A"), 1u);
    // The old trigger is the one in force.
    driver->passUntil(kStart + 60);
    driver->pass();
    EXPECT_EQ(ledger.take(), (std::vector<std::string>{"old"}));

    // Once the file can be written the same update is applied.
    fs::remove(file());
    // The clock already stands at 12:01:10, so the new point is placed at 12:03, still ahead of
    // it.
    update("A", 2, "[" + singleAt("A", 3, "new") + "]");
    EXPECT_EQ(engine->scopeVersion("A"), 2u);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"new"}));
    EXPECT_NE(readText(file()), before);
}

TEST_F(TriggerEngineTest, ReloadTakesWhatCanBeReadAndSaysWhatNot) {
    const std::string good = singleAt("A", 1, "a1");
    // Swaps the start of the JSON so that the type reads DOUBLE_TIME_PATTERN. The entry stays
    // well-formed and its scope B readable, so only the type is refused.
    const std::string refused =
        singleAt("B", 1, "b1").replace(0, std::string(R"({"type":"SINGLE)").size(), R"({"type":"DOUBLE)");
    // Each case gives the file's text, the log lines expected exactly once, the action names that
    // should be loaded and the versions restored for scopes A and B.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> logged;
        std::vector<std::string> loaded;
        // Version 0 after a partial load matters: were B back at 7 without its trigger, sending
        // version 7 again would be skipped. At 0 it is applied and the gap is filled.
        std::uint64_t versionA;
        std::uint64_t versionB;
    } cases[] = {
        {"missing file", "", {"exception loading triggers: field='version' code="}, {}, 0, 0},
        {"empty", " ", {"exception loading triggers: field='version' code="}, {}, 0, 0},
        {"not JSON", "{\"version\":1,", {"exception loading triggers: field='version' code="}, {}, 0, 0},
        {"version 2",
         R"({"version":2,"triggers":[)" + good + R"(],"scopeVersions":{"A":5}})",
         {"cannot load triggers from persistency. version=2 expected=1"},
         {},
         0,
         0},
        {"triggers an object",
         R"({"version":1,"triggers":{},"scopeVersions":{"A":5}})",
         {"exception loading triggers: field='triggers' code="},
         {},
         0,
         0},
        {"good",
         R"({"version":1,"triggers":[)" + good + R"(],"scopeVersions":{"A":5,"B":7}})",
         {"finished loading triggers. total=1 good=1 bad=0"},
         {"a1"},
         5,
         7},
        // Scope B lost a trigger: its version is not restored (A's is).
        {"refused entry",
         R"({"version":1,"triggers":[)" + good + "," + refused + "," + good + R"(],"scopeVersions":{"A":5,"B":7}})",
         {"finished loading triggers. total=3 good=2 bad=1", "failed to load trigger 2/3"},
         {"a1", "a1"},
         5,
         0},
        // An entry of unknown scope: no version is restored.
        {"entry no object",
         R"({"version":1,"triggers":[)" + good + R"(,7],"scopeVersions":{"A":5,"B":7}})",
         {"finished loading triggers. total=2 good=1 bad=1", "error loading trigger 2. exception='"},
         {"a1"},
         0,
         0},
        {"string version",
         R"({"version":1,"triggers":[)" + good + R"(],"scopeVersions":{"A":"5"}})",
         {"exception loading triggers: field='scopeVersions.A' code="},
         {"a1"},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Each case starts without the file that the previous one stored.
        fs::remove_all(file());
        if (std::string(c.name) != "missing file") {
            std::ofstream(file()) << c.text;
        }
        startEngine();
        engine->reloadFromPersistency();
        for (const std::string& line : c.logged) {
            // The log was cleared before the engine started, so a count of 1 also shows that
            // starting alone does not load the file.
            EXPECT_EQ(log.count(line), 1) << line << "\n" << log.dump();
        }
        EXPECT_EQ(engine->scopeVersion("A"), c.versionA);
        EXPECT_EQ(engine->scopeVersion("B"), c.versionB);
        // What was loaded is what the next store writes.
        update("probe", 1, "[]");
        EXPECT_EQ(storedNames(), c.loaded);
        engine.reset();
    }
}

TEST_F(TriggerEngineTest, AStoredScheduleComesBackAsItWasSent) {
    // Three kinds of entry: a plain one, a weekly one with a restriction, and one whose action
    // type maker() refuses.
    const std::string sent =
        "[" + singleAt("A", 1, "a1") +
        R"(,{"type":"WEEKLY","scope":"A","parameters":{"weekDay":"SAT","hour":"12","minute":"2"},)"
        R"("action":{"type":"RECORD","parameters":{"name":"w"}},)"
        R"("restriction":{"type":"TIME_RANGE","parameters":{"test":"OUT","start":"2024-01-01T00:00:00"}}},)" +
        singleAt("A", 1, "kept", "NO_SUCH_ACTION") + "]";
    startEngine();
    update("A", 9, sent);
    const std::string first = readText(file());
    // The refused action and the restriction are stored as they came.
    const Poco::JSON::Array::Ptr storedList = stored()->getArray("triggers");
    // Compared as text with sorted keys, so "parameters" stands before "type" although it was sent
    // the other way round.
    EXPECT_EQ(vela::jsonToString(storedList->getObject(2)->getObject("action"), 0),
              R"({"parameters":{"name":"kept"},"type":"NO_SUCH_ACTION"})");
    EXPECT_EQ(vela::jsonToString(storedList->getObject(1)->getObject("restriction"), 0),
              R"({"parameters":{"start":"2024-01-01T00:00:00","test":"OUT"},"type":"TIME_RANGE"})");
    engine.reset();

    startEngine();
    engine->reloadFromPersistency();
    EXPECT_TRUE(log.contains("finished loading triggers. total=3 good=3 bad=0")) << log.dump();
    EXPECT_EQ(engine->scopeVersion("A"), 9u);
    // Version 0 is not skipped, so the file is written again. Only the trigger lists are compared,
    // as this update carries version 0 and not 9.
    update("A", 0, sent);
    EXPECT_EQ(vela::jsonToString(stored()->getArray("triggers"), 0),
              vela::jsonToString(vela::jsonParse(first)->getArray("triggers"), 0));
}

TEST_F(TriggerEngineTest, AFailingTriggerOrActionLeavesThePassAndTheWorkerGoing) {
    startEngine();
    const auto throwing = std::make_shared<ProbeTrigger>(true);
    // The throwing trigger is first in the list, so anything that fires in the same pass proves
    // that the pass went on after the exception.
    std::vector<std::shared_ptr<Trigger>> triggers{throwing};
    for (const auto& t : parse("[" + singleAt("A", 1, "fails", "THROW") + "," + singleAt("A", 1, "same pass") + "," +
                               singleAt("A", 2, "later") + "]")) {
        triggers.push_back(t);
    }
    // A ProbeTrigger has no JSON form, so the list goes to the engine directly instead of through
    // update().
    engine->updateTriggers("A", triggers, 1);
    driver->passUntil(kStart + 60);
    driver->pass();
    EXPECT_EQ(ledger.take(), (std::vector<std::string>{"same pass"}));
    EXPECT_EQ(log.count("the action failed", Poco::Message::PRIO_ERROR), 1) << log.dump();
    // The message names the trigger by its address in hexadecimal. At least two entries mean that
    // it was evaluated again after its first failure.
    EXPECT_GE(log.count(Poco::format("exception in trigger %?x: evaluation failed",
                                     reinterpret_cast<std::uintptr_t>(throwing.get())),
                        Poco::Message::PRIO_ERROR),
              2)
        << log.dump();
    // The failed point is not tried again; later points still fire.
    driver->passUntil(kStart + 130);
    EXPECT_EQ(ledger.take(), (std::vector<std::string>{"later"}));
    EXPECT_EQ(log.count("the action failed"), 1);
    // 6 + 1 + 6 = 13 passes have run since the update, so more than 10 evaluations show that the
    // failing trigger was not dropped.
    EXPECT_GT(throwing->evaluations, 10);
}

TEST_F(TriggerEngineTest, AClockJumpSkipsThePointsInBetween) {
    startEngine();
    update("A", 1, "[" + singleAt("A", 30, "skipped") + "," + singleAt("A", 15, "after", "RECORD", 13) + "]");
    // An ordinary pass to 12:00:10 first, so that the jump follows a pass with no difference
    // between the clocks.
    driver->pass();
    driver->pass(3600); // 12:00:20 -> 13:00:30
    EXPECT_TRUE(log.contains("time jump detected. difference=60 minutes. signaling triggers.")) << log.dump();
    // The point at 12:30 lies inside the jump and must not be made up for; the one at 13:15 is
    // reached in normal steps and fires.
    driver->passUntil(kStart + 3600 + 16 * 60);
    EXPECT_EQ(ledger.take(), (std::vector<std::string>{"after"}));
}

TEST_F(TriggerEngineTest, TenThousandTriggersFireInOnePass) {
    startEngine();
    std::string list = "[";
    for (int i = 0; i < 10000; ++i) {
        list += (i == 0 ? "" : ",") + singleAt("A", 1, std::to_string(i));
    }
    update("A", 1, list + "]");
    driver->passUntil(kStart + 60);
    driver->pass();
    const std::vector<std::string> fired = ledger.take();
    // Stops the test here on a wrong count, since front() and back() need a list that is not
    // empty.
    ASSERT_EQ(fired.size(), 10000u);
    EXPECT_EQ(fired.front(), "0");
    EXPECT_EQ(fired.back(), "9999");
}

TEST_F(TriggerEngineTest, TheDestructorWaitsForThePassUnderWayOnly) {
    startEngine();
    const auto holding = std::make_shared<ProbeTrigger>(false);
    engine->updateTriggers("probe", {holding}, 1);
    // Not pass(), which would wait for an end that cannot come while the probe holds the worker.
    driver->startPass();
    ASSERT_TRUE(holding->waitEntered());
    // The destructor blocks, so it runs on another thread and leaves this one free to call
    // release(). std::launch::async matters: a deferred task would not start on wait_for().
    auto destroyed = std::async(std::launch::async, [this] { engine.reset(); });
    // Still not finished after 300 ms, so the destructor is waiting for the pass.
    EXPECT_EQ(destroyed.wait_for(300ms), std::future_status::timeout);
    holding->release();
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    // Just the held evaluation: no further pass was started on the way out.
    EXPECT_EQ(holding->evaluations, 1);
    EXPECT_TRUE(log.contains("worker thread is stopped. All done!"));
    EXPECT_TRUE(log.contains("trigger engine worker thread stopped."));
}

// Between passes the worker waits up to 10 s, but not when it is stopped.
TEST(TriggerEngineStopTest, TheRealPauseEndsAtOnceOnStop) {
    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    // No pacing is passed, so the engine uses its own clocks and pause. The empty ActionMaker does
    // no harm, as no trigger is sent.
    auto engine = std::make_unique<TriggerEngine>(dir.path(), ActionMaker());
    // Polls for up to about 1 s (100 times 10 ms) until the worker has started.
    for (int i = 0; i < 100 && !log.contains("trigger engine worker thread started."); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Gives the worker time to finish its first pass and enter the pause; stopped earlier, it
    // might end without having waited at all.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    engine.reset();
    // 5 s is half the pause, so a stop that sat out the full 10 s would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
