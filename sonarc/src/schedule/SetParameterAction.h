#pragma once

#include "Services.h"

#include "common/Action.h"

#include <map>
#include <string>

/// "SET_PARAMETER": applies one device setting and tells the portal, in its
/// turn on the settings queue.
class SetParameterAction : public Action {
public:
    /// Throws std::out_of_range without "parameter" or "value".
    SetParameterAction(const Services& services, const std::map<std::string, std::string>& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    /// Queues apply() on the settings queue and returns. Throws when the
    /// queue does not take it (missing, or stopped).
    void execute() override;
    /// Applies the setting now, for a caller that holds the settings queue's
    /// turn. A refused setting is logged and not reported to the portal.
    void apply() const;

    const std::string parameter;
    const std::string value;

private:
    const Services services;
};
