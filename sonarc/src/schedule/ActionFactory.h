#pragma once

#include "Services.h"

#include "common/Action.h"
#include "common/TriggerFactory.h"

#include <Poco/JSON/Object.h>

#include <map>
#include <memory>
#include <string>

/// Builds every action from its portal form; the one place where a bad
/// action is logged and dropped.
class ActionFactory {
public:
    /// The action of {"type", "parameters"}, or null (logged, unless the
    /// parameters are no object). Throws for a null object.
    static std::shared_ptr<Action> create(const Services& services, const Poco::JSON::Object::Ptr& json);
    /// The action of that type word; null (logged) for an unknown word. The
    /// constructors' exceptions leave it.
    static std::shared_ptr<Action> create(const Services& services, const std::string& type,
                                          const std::map<std::string, std::string>& parameters);
    /// The two-argument create bound to `services`, for the trigger factory.
    static ActionMaker maker(const Services& services);
};
