#pragma once

#include "Services.h"

#include "common/Action.h"

#include <map>
#include <string>

/// "SET_PARAMETER": applies one device setting and tells the portal.
class SetParameterAction : public Action {
public:
    /// Throws std::out_of_range without "parameter" or "value".
    SetParameterAction(const Services& services, const std::map<std::string, std::string>& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    /// A refused setting is logged and not reported to the portal.
    void execute() override;

    const std::string parameter;
    const std::string value;

private:
    const Services services;
};
