#pragma once

#include "common/Action.h"

#include <Poco/JSON/Object.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>

#include <memory>
#include <string>
#include <vector>

/// What the trigger engine hands every trigger on one pass.
struct TriggerContext {
    /// The wall clock moved against the steady clock since the previous pass.
    bool timeJumped = false;
    /// Only the local offset changed (daylight saving or a new zone).
    bool offsetChanged = false;
    Poco::LocalDateTime now;
    Poco::Timestamp nowUtc;

    /// A context for the given instant, local time read with its own offset.
    static TriggerContext at(const Poco::Timestamp& utc);
};

class Restriction {
public:
    explicit Restriction(std::string type) : type(std::move(type)) {}
    virtual ~Restriction() = default;
    Restriction(const Restriction&) = delete;
    Restriction& operator=(const Restriction&) = delete;

    virtual bool isAllowed(const TriggerContext& context) const = 0;
    virtual Poco::JSON::Object::Ptr toJson() const = 0;

    const std::string type;
};

/// A rule in time that runs its actions when due, unless its restriction
/// forbids it at that moment. Only the engine's thread evaluates triggers.
class Trigger {
public:
    Trigger(std::string type, std::string scope) : type(std::move(type)), scope(std::move(scope)) {}
    virtual ~Trigger() = default;
    Trigger(const Trigger&) = delete;
    Trigger& operator=(const Trigger&) = delete;

    /// The trigger's parameters, every value as text.
    virtual Poco::JSON::Object::Ptr toJson() const = 0;
    virtual void evaluate(const TriggerContext& context) = 0;

    const std::string type;
    const std::string scope;
    std::vector<std::shared_ptr<Action>> actions;
    std::shared_ptr<Restriction> restriction;
    /// The action object when it could not be built, kept so the trigger is
    /// stored as it was received.
    Poco::JSON::Object::Ptr refusedAction;

protected:
    /// Runs the actions in order unless the restriction refuses.
    void fire(const TriggerContext& context);
};
