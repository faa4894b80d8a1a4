#pragma once

#include "common/PassClock.h"
#include "common/Trigger.h"
#include "common/TriggerFactory.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Builds a trigger for every element of a portal array, in order. False at
/// the first element that gives none; `out` then holds those made before.
bool parseTriggers(const Poco::JSON::Array::Ptr& array, std::vector<std::shared_ptr<Trigger>>& out,
                   const ActionMaker& makeAction);

/// A trigger in its stored form. An action the factory refused is written
/// back as it was received, so a restart rebuilds the same trigger.
Poco::JSON::Object::Ptr triggerToJson(const std::shared_ptr<Trigger>& trigger);

/// The device's schedule: every trigger of every portal scope, the version of
/// each scope, kept in <data dir>/conf/triggers.json, and the worker that
/// evaluates the triggers about every 10 s. Actions run on the worker under
/// the engine's lock, so an action must never call back into the engine.
class TriggerEngine {
public:
    /// Called by the worker between passes with the engine's lock held: waits
    /// on `wake` (which releases the lock) until the pause is over or
    /// `stopping` answers true; the destructor notifies `wake`.
    using Pause = std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                     const std::function<bool()>& stopping)>;
    /// The clocks of the passes and the pause between them; tests replace
    /// both to drive passes one by one.
    struct Pacing {
        PassClock::Clocks clocks = PassClock::systemClocks();
        /// Empty: up to 10 s.
        Pause pause;
    };

    /// Starts the worker at once, with no trigger. `makeAction` builds the
    /// actions of the stored triggers.
    TriggerEngine(const std::string& dataDir, ActionMaker makeAction);
    TriggerEngine(const std::string& dataDir, ActionMaker makeAction, Pacing pacing);
    /// Stops and joins the worker: returns after at most the pass under way.
    ~TriggerEngine();
    TriggerEngine(const TriggerEngine&) = delete;
    TriggerEngine& operator=(const TriggerEngine&) = delete;

    /// Replaces every trigger with those of the stored file; each time-pattern
    /// trigger starts from the current time.
    void reloadFromPersistency();
    /// Replaces the triggers of `scope` (the others keep their places in
    /// front) and stores the whole schedule, unless `version` is the one held
    /// (0 is applied every time). Throws vela::InputOutputException when the
    /// file cannot be written; the scope's previous triggers and version are
    /// then back in force.
    void updateTriggers(const std::string& scope, const std::vector<std::shared_ptr<Trigger>>& triggers,
                        std::uint64_t version);
    /// Drops every trigger; the scope versions stay.
    void clear();
    /// The version held for `scope`, 0 when it has none.
    std::uint64_t scopeVersion(const std::string& scope) const;
    /// What builds the actions of the triggers held here.
    const ActionMaker& actionMaker() const noexcept { return makeAction; }

private:
    void run();
    void evaluateAll(const TriggerContext& context);
    /// Writes the whole schedule; throws when it cannot.
    void store() const;

    Poco::Logger& logger;
    const std::string path;
    const ActionMaker makeAction;
    const Pacing pacing;
    bool stop = false;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Trigger>> triggers;
    std::map<std::string, std::uint64_t> scopeVersions;
    /// Last: it starts once everything above is made.
    std::thread worker;
};
