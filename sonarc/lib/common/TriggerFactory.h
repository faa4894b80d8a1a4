#pragma once

#include "common/Trigger.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

/// Builds an action from its type and parameters; null when refused.
using ActionMaker = std::function<std::shared_ptr<Action>(const std::string& type,
                                                          const std::map<std::string, std::string>& parameters)>;

/// Turns trigger objects of the portal (or of the stored schedule) into
/// triggers; the one place where a bad trigger is logged and dropped.
class TriggerFactory {
public:
    /// A new trigger of the given type, or null (logged). Never throws.
    static Trigger* create(const std::string& type, const std::string& scope,
                           const std::map<std::string, std::string>& parameters);

    /// A new trigger with its action and restriction, or null (logged).
    /// Never throws.
    static Trigger* create(const Poco::JSON::Object::Ptr& json, const ActionMaker& makeAction);
};
